#include "support/obfuscated_client.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Layout of the init as the public scheme describes it; spelled out here rather than taken from
// the proxy's constants so that a wrong constant there is caught, not shared.
constexpr size_t INIT_SIZE = 64;
// The fields are adjacent: key material in bytes 8..39, IV in 40..55, tail in 56..63. The tail
// holds a 4-byte tag, a 2-byte DC index and 2 random bytes.
constexpr size_t KEY_MATERIAL_OFFSET = 8;
constexpr size_t KEY_MATERIAL_SIZE = 32;
constexpr size_t IV_OFFSET = 40;
constexpr size_t IV_SIZE = 16;
constexpr size_t TAIL_OFFSET = 56;

void random_bytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("test client: RAND_bytes failed");
}

std::array<uint8_t, 32> sha256_concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned int len = 0;
  // Feeding the two parts one after the other gives the digest of `a` followed by `b`. The chain
  // stops at the first failure, and the context is freed before the throw.
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(md, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(md, b.data(), b.size()) == 1 && EVP_DigestFinal_ex(md, out.data(), &len) == 1 &&
            len == out.size();
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("test client: SHA-256 failed");
  return out;
}

// True for an init that could be taken for something else: an HTTP method, a TLS record, or a
// transport tag sent in the clear. Besides the first word, bytes 4..7 must not all be zero.
bool reserved_start(const std::array<uint8_t, INIT_SIZE>& init) {
  static constexpr std::array<std::array<uint8_t, 4>, 6> reserved_words{{
      {'G', 'E', 'T', ' '},
      {'H', 'E', 'A', 'D'},
      {'P', 'O', 'S', 'T'},
      {0x16, 0x03, 0x01, 0x02},
      {0xDD, 0xDD, 0xDD, 0xDD},
      {0xEE, 0xEE, 0xEE, 0xEE},
  }};
  if (init[0] == 0xEF) return true;
  for (const auto& word : reserved_words) {
    if (std::equal(word.begin(), word.end(), init.begin())) return true;
  }
  return init[4] == 0 && init[5] == 0 && init[6] == 0 && init[7] == 0;
}

std::array<uint8_t, 4> tag_of(Transport transport) {
  switch (transport) {
    case Transport::abridged:
      return {0xEF, 0xEF, 0xEF, 0xEF};
    case Transport::intermediate:
      return {0xEE, 0xEE, 0xEE, 0xEE};
    case Transport::padded_intermediate:
      return {0xDD, 0xDD, 0xDD, 0xDD};
  }
  throw std::invalid_argument("test client: unknown transport");
}

}  // namespace

Keystream::Keystream(std::span<const uint8_t> key, std::span<const uint8_t> iv) : ctx_(EVP_CIPHER_CTX_new()) {
  // OpenSSL gets bare pointers and reads 32 and 16 bytes through them, so the sizes are checked
  // before the call. `ctx_` is already a member by then and frees the context if this throws.
  if (!ctx_ || key.size() != 32 || iv.size() != IV_SIZE ||
      EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1)
    throw std::runtime_error("test keystream: AES-CTR set-up failed");
}

Keystream::~Keystream() = default;

void Keystream::ContextFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

void Keystream::apply(std::span<uint8_t> data) {
  if (data.empty()) return;
  int produced = 0;
  // In CTR mode encrypting and decrypting are the same XOR, so this call serves both directions.
  // It is a stream mode without padding, so as many bytes come out as went in. The size must fit
  // an int.
  if (EVP_EncryptUpdate(ctx_.get(), data.data(), &produced, data.data(), static_cast<int>(data.size())) != 1 ||
      static_cast<size_t>(produced) != data.size())
    throw std::runtime_error("test keystream: AES-CTR update failed");
}

std::vector<uint8_t> Keystream::xor_with(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.begin(), in.end());
  apply(out);
  return out;
}

struct ObfuscatedClient::State {
  // With a secret, a client's init: each direction's key is SHA-256 of its key material and the
  // secret. Without one, the init the proxy sends a DC: the key material is the key.
  State(std::optional<std::span<const uint8_t>> secret, int dc, bool media, Transport t,
        const std::array<uint8_t, 4>& tag)
      : transport(t) {
    // The later steps rewrite just bytes 56..63, so what is checked here on bytes 0..7 still holds
    // for the init that is sent.
    do {
      random_bytes(init.data(), init.size());
    } while (reserved_start(init));

    auto key_of = [&](std::span<const uint8_t> material) {
      std::array<uint8_t, KEY_MATERIAL_SIZE> key{};
      if (secret)
        key = sha256_concat(material, *secret);
      else
        std::copy(material.begin(), material.end(), key.begin());
      return key;
    };
    std::span<const uint8_t> whole(init);
    send = std::make_unique<Keystream>(key_of(whole.subspan(KEY_MATERIAL_OFFSET, KEY_MATERIAL_SIZE)),
                                       whole.subspan(IV_OFFSET, IV_SIZE));

    // The receive direction uses bytes 8..55 backwards: `rev[0]` is `init[55]` and `rev[47]` is
    // `init[8]`. Its key material is therefore `init[55]` down to `init[24]`, and its IV
    // `init[23]` down to `init[8]`.
    std::array<uint8_t, KEY_MATERIAL_SIZE + IV_SIZE> rev{};
    std::reverse_copy(init.begin() + KEY_MATERIAL_OFFSET, init.begin() + TAIL_OFFSET, rev.begin());
    std::span<const uint8_t> rev_view(rev);
    receive = std::make_unique<Keystream>(key_of(rev_view.first(KEY_MATERIAL_SIZE)),
                                          rev_view.subspan(KEY_MATERIAL_SIZE, IV_SIZE));

    // Only the tail is replaced by its ciphertext; bytes 0..55 go out as drawn, yet the send
    // keystream has to pass over them so that the tail and everything after line up.
    auto idx = static_cast<uint16_t>(static_cast<int16_t>(media ? -dc : dc));
    std::array<uint8_t, INIT_SIZE> plain = init;
    std::copy(tag.begin(), tag.end(), plain.begin() + TAIL_OFFSET);
    // The index is a signed 16-bit value in little-endian order: DC 2 gives 02 00, and DC 2 with
    // `media` gives -2, or 0xFFFE, written as FE FF.
    plain[60] = static_cast<uint8_t>(idx & 0xFF);
    plain[61] = static_cast<uint8_t>(idx >> 8);
    random_bytes(plain.data() + 62, 2);
    // This moves the send keystream on by 64 bytes, so the first `encrypt` starts at offset 64.
    // The receive keystream is not advanced and starts at 0.
    auto cipher = send->xor_with(plain);
    std::copy(cipher.begin() + TAIL_OFFSET, cipher.end(), init.begin() + TAIL_OFFSET);
  }

  Transport transport;
  std::array<uint8_t, INIT_SIZE> init{};
  std::unique_ptr<Keystream> send;
  std::unique_ptr<Keystream> receive;
};

ObfuscatedClient::ObfuscatedClient(std::span<const uint8_t> secret, int dc, bool media, Transport transport)
    : state_(std::make_unique<State>(secret, dc, media, transport, tag_of(transport))) {}

ObfuscatedClient::ObfuscatedClient(std::span<const uint8_t> secret, int dc, bool media, Transport transport,
                                   const std::array<uint8_t, 4>& tag)
    : state_(std::make_unique<State>(secret, dc, media, transport, tag)) {}

ObfuscatedClient::ObfuscatedClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

// With no secret passed, `State` takes the key material itself as the key in both directions.
ObfuscatedClient ObfuscatedClient::relay(int dc, bool media, Transport transport) {
  return ObfuscatedClient(std::make_unique<State>(std::nullopt, dc, media, transport, tag_of(transport)));
}

ObfuscatedClient::~ObfuscatedClient() = default;
// A move leaves the source with a null `state_`, so it may then only be destroyed or assigned to.
ObfuscatedClient::ObfuscatedClient(ObfuscatedClient&&) noexcept = default;
ObfuscatedClient& ObfuscatedClient::operator=(ObfuscatedClient&&) noexcept = default;

const std::array<uint8_t, 64>& ObfuscatedClient::init() const {
  return state_->init;
}

// How the data is cut does not matter: encrypting `a` and then `b` gives the same bytes as
// encrypting them joined. `encrypt_in_place` draws on the same keystream, so the two may be mixed.
std::vector<uint8_t> ObfuscatedClient::encrypt(std::span<const uint8_t> plain) {
  return state_->send->xor_with(plain);
}

std::vector<uint8_t> ObfuscatedClient::decrypt(std::span<const uint8_t> cipher) {
  return state_->receive->xor_with(cipher);
}

void ObfuscatedClient::encrypt_in_place(std::span<uint8_t> data) {
  state_->send->apply(data);
}

void ObfuscatedClient::decrypt_in_place(std::span<uint8_t> data) {
  state_->receive->apply(data);
}

// The result is plaintext, and neither keystream moves. The caller enciphers it before sending.
std::vector<uint8_t> ObfuscatedClient::frame(std::span<const uint8_t> packet) const {
  std::vector<uint8_t> out;
  switch (state_->transport) {
    case Transport::abridged: {
      // The abridged prefix counts 4-byte words, so any other length could not be expressed.
      if (packet.size() % 4 != 0) throw std::invalid_argument("abridged packet length must be a multiple of 4");
      size_t words = packet.size() / 4;
      // 0x7F marks the long form, so the short form ends at 126 words. A packet of 504 bytes gets
      // the single byte 7E; one of 508 bytes (127 words) gets 7F 7F 00 00. The long form has three
      // bytes for the count.
      if (words < 0x7F) {
        out.push_back(static_cast<uint8_t>(words));
      } else {
        out = {0x7F, static_cast<uint8_t>(words & 0xFF), static_cast<uint8_t>((words >> 8) & 0xFF),
               static_cast<uint8_t>((words >> 16) & 0xFF)};
      }
      out.insert(out.end(), packet.begin(), packet.end());
      return out;
    }
    case Transport::intermediate:
    case Transport::padded_intermediate: {
      size_t padding = 0;
      if (state_->transport == Transport::padded_intermediate) {
        uint8_t r = 0;
        random_bytes(&r, 1);
        // Gives 0 to 15 bytes, each equally likely because 256 is a multiple of 16.
        padding = r % 16;
      }
      // The prefix covers the padding too: 100 bytes with 5 of padding give 105, sent as 69 00 00
      // 00. The receiver cannot tell from the prefix where the packet ends and the padding begins.
      auto len = static_cast<uint32_t>(packet.size() + padding);
      out = {static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>((len >> 8) & 0xFF),
             static_cast<uint8_t>((len >> 16) & 0xFF), static_cast<uint8_t>((len >> 24) & 0xFF)};
      out.insert(out.end(), packet.begin(), packet.end());
      // The buffer grows first, then its last `padding` bytes are overwritten with random ones.
      out.resize(out.size() + padding);
      if (padding > 0) random_bytes(out.data() + out.size() - padding, padding);
      return out;
    }
  }
  throw std::invalid_argument("test client: unknown transport");
}

Transport ObfuscatedClient::transport() const {
  return state_->transport;
}

}  // namespace corvane::testing
