// The decrypting writer over OpenSSL's AES-128-CBC without its own padding
// handling (the padding is checked here, on the held-back last block).
#include "internal/hls/hls_cbc.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace vtl::hls {

using base::Error;

cbcWriter::cbcWriter(const std::array<unsigned char, 16>& key, const std::array<unsigned char, 16>& iv, sink out)
    : out_(std::move(out)) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // On a failed setup ctx_ stays null: valid() is then false and write() answers "invalid key".
  if (!c) return;
  if (EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return;
  }
  ctx_ = c;
}

cbcWriter::~cbcWriter() {
  if (ctx_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

Error cbcWriter::write(const char* data, std::size_t n) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!c) return Error::make("invalid key");
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  // Complete the partial block first, then whole blocks straight from data.
  work_.resize(n + 32);
  // n + 32 bytes are enough: 16 for the held block, at most 15 already buffered, and n new ones.
  auto* outp = reinterpret_cast<unsigned char*>(work_.data());
  std::size_t made = 0;
  if (haveHold_) {
    std::memcpy(outp, hold_, 16);
    made = 16;
  }
  auto decrypt = [&](const unsigned char* src, std::size_t len) {
    int outl = 0;
    EVP_DecryptUpdate(c, outp + made, &outl, src, static_cast<int>(len));
    made += static_cast<std::size_t>(outl);
  };
  if (bufN_ > 0) {
    std::size_t take = std::min(16 - bufN_, n);
    std::memcpy(buf_ + bufN_, in, take);
    bufN_ += take;
    in += take;
    n -= take;
    // Still short of a block. hold_ was only copied, so it stays valid for the next call.
    if (bufN_ < 16) return {};
    decrypt(buf_, 16);
    bufN_ = 0;
  }
  // With 4 bytes buffered and 40 arriving, 12 complete the first block, 16 are decrypted directly
  // and 12 wait in buf_.
  std::size_t whole = n / 16 * 16;
  if (whole > 0) decrypt(in, whole);
  std::memcpy(buf_, in + whole, n - whole);
  bufN_ = n - whole;
  if (made < 16) return {};
  // The newest block replaces the held one, and everything before it, including the previously
  // held block, goes to the sink in order.
  std::memcpy(hold_, outp + made - 16, 16);
  haveHold_ = true;
  if (made == 16) return {};
  return out_(work_.data(), made - 16);
}

Error cbcWriter::finish() {
  if (bufN_ > 0) return Error::make("the data does not end on a block");
  if (!haveHold_) return Error::make("no data");
  // The last byte gives the padding length: 4 means the last four bytes must all be 4 and 12 are
  // passed on. A value of 16 means the block is all padding.
  unsigned p = hold_[15];
  if (p < 1 || p > 16) return Error::make("wrong key or damaged data");
  for (unsigned i = 16 - p; i < 16; ++i)
    if (hold_[i] != p) return Error::make("wrong key or damaged data");
  // A second finish() therefore reports "no data" instead of sending the block again.
  haveHold_ = false;
  if (p == 16) return {};
  return out_(reinterpret_cast<const char*>(hold_), 16 - p);
}

}  // namespace vtl::hls
