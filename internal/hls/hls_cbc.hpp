// AES-128-CBC decryption on the way to a file, for encrypted stream pieces.
// The last decrypted block is held back until `finish`, which checks and
// drops the PKCS#7 padding, so nothing of a wrongly keyed piece is mistaken
// for a finished one.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace vtl::hls {

class cbcWriter {
 public:
  using sink = std::function<base::Error(const char*, std::size_t)>;
  // key and iv are 16 bytes each; `valid` is false when the cipher could not be set up.
  cbcWriter(const std::array<unsigned char, 16>& key, const std::array<unsigned char, 16>& iv, sink out);
  ~cbcWriter();
  cbcWriter(const cbcWriter&) = delete;
  cbcWriter& operator=(const cbcWriter&) = delete;

  bool valid() const { return ctx_ != nullptr; }
  // Takes all of data; an error only when the sink failed.
  base::Error write(const char* data, std::size_t n);
  // "the data does not end on a block", "no data", "wrong key or damaged data",
  // or the sink's error.
  base::Error finish();

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
  sink out_;
  unsigned char buf_[16];  // ciphertext short of a whole block
  std::size_t bufN_ = 0;
  unsigned char hold_[16];  // the last decrypted block
  bool haveHold_ = false;
  std::string work_;  // decrypted bytes of one write
};

}  // namespace vtl::hls
