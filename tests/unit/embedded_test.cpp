/*
 * Compares the built-in index.html with the one in the source tree and checks that an unknown name
 * gives a null pointer.
 */
#include <gtest/gtest.h>

#include "internal/base/embedded.hpp"
#include "support/tempdir.hpp"

TEST(Embedded, WebFilesMatchTheSourceTree) {
  auto files = vtl::base::webFiles();
  ASSERT_FALSE(files.empty());
  const auto* index = vtl::base::findEmbedded(files, "index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(std::string(index->data), vtl::test::slurp(std::string(VTL_SOURCE_DIR) + "/web/static/index.html"));
  EXPECT_EQ(vtl::base::findEmbedded(files, "missing.js"), nullptr);
}
