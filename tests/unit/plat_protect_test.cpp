// Protection of stored secrets: the stored forms, the per-user key file and
// its creation under concurrent first use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "internal/plat/plat.hpp"
#include "internal/plat/plat_unix.hpp"
#include "support/plat_env.hpp"
#include "support/tempdir.hpp"

namespace vtl::plat {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Every test gets a home of its own, so no real key is ever touched.
class PlatProtect : public ::testing::Test {
 protected:
  // HOME alone decides where the key goes here: the other variables that could redirect the data
  // or config folder are cleared, so values from the developer's own session can't leak into a
  // test.
  void SetUp() override {
    std::filesystem::create_directories(tmp_.file("home"));
    useHome(tmp_.file("home"));
    env_.unset("VTL_DATA_DIR");
    env_.unset("XDG_CONFIG_HOME");
  }
  // XDG_DATA_HOME is cleared as well because it takes precedence over HOME for the key path. If it
  // stayed set, two homes would resolve to the same key file.
  void useHome(const std::string& home) {
    env_.set("HOME", home);
    env_.unset("XDG_DATA_HOME");
  }
  // A failure is recorded without ending the test, and the empty string returned then makes the
  // caller's later checks fail too.
  std::string protect(const std::string& plain) {
    auto r = Protect(plain);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
  }

  // Members are destroyed in reverse order, so env_ goes first and the folder outlasts it.
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(PlatProtect, RoundTrip) {
  // The length is spelled out because a plain literal would end at the NUL: 3 + 1 + 4 = 8 bytes.
  const std::string plains[] = {"p", "pässwörd ✓", std::string("nul\0byte", 8), std::string(10000, 'x'),
                                "Authorization: Bearer abc\r\nCookie: a=b"};
  for (const auto& plain : plains) {
    std::string stored = protect(plain);
    ASSERT_EQ(stored.rfind("v1:", 0), 0u);
    // A very short plain text such as "p" can turn up in the base64 text by chance, so only longer
    // ones are searched for.
    if (plain.size() > 4) {
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    // Safe inside a JSON string without escaping.
    EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=:v"),
              std::string::npos);
    Unprotected back = Unprotect(stored);
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.plain, plain);
  }
}

TEST_F(PlatProtect, EmptyStaysEmpty) {
  EXPECT_EQ(protect(""), "");
  Unprotected back = Unprotect("");
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.plain, "");
  EXPECT_FALSE(test::exists(secretKeyPath()));  // no key needed for nothing
}

TEST_F(PlatProtect, FreshNonceEachTime) {
  std::string a = protect("same secret"), b = protect("same secret");
  // Equal plain texts must not give equal stored texts. Both still have to be readable, so what
  // differs between them must travel inside the stored value.
  EXPECT_NE(a, b);
  EXPECT_EQ(Unprotect(a).plain, "same secret");
  EXPECT_EQ(Unprotect(b).plain, "same secret");
}

TEST_F(PlatProtect, StoredForms) {
  struct Case {
    std::string stored;
    bool ok;
    std::string plain;
  };
  // A "b64:" value is only encoded and needs no key. Line breaks inside it are skipped, the prefix
  // is case-sensitive, and a refused value must leave plain empty. "aGk=" decodes to just 2 bytes.
  const Case cases[] = {
      {"b64:", true, ""},
      {"b64:aGVsbG8=", true, "hello"},
      {"b64:aGVs\nbG8=", true, "hello"},
      {"b64:aGVsbG8", false, ""},   // padding is required
      {"b64:aGV*bG8=", false, ""},
      {"b64:aG=sbG8=", false, ""},  // padding inside
      {"b64:aGVsbG8=\"", false, ""},
      {"B64:aGk=", false, ""},
      {"hello", false, ""},
      {"v2:aGk=", false, ""},
      {"v1:", false, ""},
      {"v1:not base64!", false, ""},
      {"v1:aGk=", false, ""},       // too short to hold nonce and tag
  };
  for (const auto& c : cases) {
    Unprotected got = Unprotect(c.stored);
    EXPECT_EQ(got.ok, c.ok) << c.stored;
    EXPECT_EQ(got.plain, c.plain) << c.stored;
  }
}

TEST_F(PlatProtect, Base64Vectors) {
  // The last vector keeps its NUL through the explicit length 3. Bits ff fe 00 regroup as 63, 63,
  // 56, 0, which gives "//4A" and so covers the '/' of the standard alphabet.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(base64Encode(plain), enc);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, plain);
  }
}

TEST_F(PlatProtect, KeyFileIsPrivateAndOutsideTheDataFolder) {
  TempDir data;
  // The key must not follow this override, or copying the data folder would take the key along
  // with the secrets.
  env_.set("VTL_DATA_DIR", data.path());
  protect("secret");
  std::string key = secretKeyPath();
  EXPECT_EQ(key, tmp_.file("home/.local/share/Vantrel/secret.key"));
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(tmp_.file("home/.local/share/Vantrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
  // A result other than 0 means the path doesn't start with that folder. The added slash stops a
  // sibling with a longer name from counting as inside.
  EXPECT_NE(key.rfind(DefaultDataDir() + "/", 0), 0u);
  // Only the key and nothing left over from creating it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.file("home/.local/share/Vantrel")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(PlatProtect, XdgDataHomeHoldsTheKey) {
  env_.set("XDG_DATA_HOME", tmp_.file("xdgdata"));
  protect("secret");
  EXPECT_TRUE(test::exists(tmp_.file("xdgdata/Vantrel/secret.key")));
  EXPECT_FALSE(test::exists(tmp_.file("home/.local")));
}

TEST_F(PlatProtect, AnotherUsersKeyCannotRead) {
  std::string stored = protect("mine");
  std::filesystem::create_directories(tmp_.file("other"));
  useHome(tmp_.file("other"));
  // No key at all there: nothing is created by reading.
  EXPECT_FALSE(Unprotect(stored).ok);
  EXPECT_FALSE(test::exists(secretKeyPath()));
  // Without this the second read would fail for lack of a key. Now it has to fail because the key
  // is the wrong one.
  protect("theirs");  // now the other home has a key of its own
  Unprotected got = Unprotect(stored);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.plain, "");
}

TEST_F(PlatProtect, TamperedValuesAreRejected) {
  std::string stored = protect("a password of some length");
  // Drops the three characters of "v1:" to get at the raw bytes.
  auto blob = base64Decode(stored.substr(3));
  ASSERT_TRUE(blob);
  // The pairs 11 and 12, and size-17 and size-16, are neighbours, so a change is tried on both
  // sides of each boundary as well as at the two ends.
  const size_t positions[] = {0, 11, 12, 20, blob->size() - 17, blob->size() - 16, blob->size() - 1};
  for (size_t pos : positions) {
    std::string bad = *blob;
    bad[pos] ^= 0x01;
    Unprotected got = Unprotect("v1:" + base64Encode(bad));
    EXPECT_FALSE(got.ok) << "byte " << pos;
    EXPECT_EQ(got.plain, "") << "byte " << pos;
  }
  EXPECT_FALSE(Unprotect("v1:" + base64Encode(blob->substr(0, blob->size() - 1))).ok);
  EXPECT_FALSE(Unprotect("v1:" + base64Encode(*blob + "x")).ok);
}

TEST_F(PlatProtect, DamagedKeyFileIsAnErrorAndKept) {
  std::filesystem::create_directories(tmp_.file("home/.local/share/Vantrel"));
  // Five bytes instead of 32. Overwriting the file with a new key would make values protected
  // under the old one unreadable for good.
  test::spit(secretKeyPath(), "short");
  auto r = Protect("secret");
  EXPECT_FALSE(r);
  EXPECT_EQ(test::slurp(secretKeyPath()), "short");
}

TEST_F(PlatProtect, NoHomeNoKey) {
  env_.unset("HOME");
  EXPECT_EQ(secretKeyPath(), "");
  EXPECT_FALSE(Protect("secret"));
  // Reading this form still works because it takes no key.
  EXPECT_TRUE(Unprotect("b64:aGk=").ok);
}

TEST_F(PlatProtect, ConcurrentFirstUseInThreadsMakesOneKey) {
  const std::string path = tmp_.file("threads/Vantrel/secret.key");
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // only its own element.
  std::vector<base::Result<SecretKey>> keys(8, base::Error::make("not run"));
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&k, &path] { k = loadOrCreateKey(path, true); });
  for (auto& t : threads) t.join();
  auto onDisk = loadOrCreateKey(path, false);
  ASSERT_TRUE(onDisk);
  for (const auto& k : keys) {
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, *onDisk);
  }
}

TEST_F(PlatProtect, ConcurrentFirstUseInProcessesMakesOneKey) {
  const std::string path = tmp_.file("procs/Vantrel/secret.key");
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < 6; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child leaves through _exit, so it reports by pipe and exit code and never runs the
    // destructors of the fixture it copied.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char c;
      (void)!::read(gate[0], &c, 1);  // all start together when the gate closes
      auto key = loadOrCreateKey(path, true);
      if (!key) ::_exit(1);
      (void)!::write(out[1], key->data(), key->size());
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(out[1]);
    children.push_back({pid, out[0]});
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<SecretKey> got;
  for (auto& c : children) {
    SecretKey k{};
    size_t n = 0;
    // A read may return fewer bytes than asked for. A child that failed sends nothing, and the
    // read then ends at once: the parent closed its write end before the next fork, so no later
    // child holds it open.
    while (n < k.size()) {
      ssize_t r = ::read(c.out, k.data() + n, k.size() - n);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    ::close(c.out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(n, k.size());
    got.push_back(k);
  }
  auto onDisk = loadOrCreateKey(path, false);
  ASSERT_TRUE(onDisk);
  for (const auto& k : got) EXPECT_EQ(k, *onDisk);
}

}  // namespace
}  // namespace vtl::plat
