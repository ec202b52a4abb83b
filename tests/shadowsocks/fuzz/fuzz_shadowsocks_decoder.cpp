// A hostile or broken Shadowsocks server. Two checks per input:
// - the bytes themselves, fed to the decoder in pieces whose sizes the input
//   chooses: never a crash, and once failed the decoder stays failed;
// - the input as plaintext, sealed by our encoder and delivered in such
//   pieces: the decoder gives back exactly the plaintext.
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy_server/shadowsocks_codec.hpp"

using namespace vespra::shadowsocks;

namespace {

const Cipher CIPHERS[] = {Cipher::aes_128_gcm, Cipher::aes_256_gcm, Cipher::chacha20_ietf_poly1305, Cipher::none};

// Feeds `raw` in pieces of 1..64 bytes chosen by `sizes`.
Decoder::Status feed(Decoder& d, std::string_view raw, std::string_view sizes, std::string& out) {
    Decoder::Status status = Decoder::Status::ok;
    std::size_t i = 0, k = 0;
    while (i < raw.size()) {
        std::size_t n = sizes.empty() ? raw.size() : 1 + static_cast<unsigned char>(sizes[k++ % sizes.size()]) % 64;
        n = std::min(n, raw.size() - i);
        auto s = d.decode(raw.substr(i, n), out);
        if (status != Decoder::Status::ok && s == Decoder::Status::ok) __builtin_trap();  // failed stays failed
        status = s;
        i += n;
    }
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Cipher cipher = CIPHERS[data[0] % 4];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view sizes = rest.substr(0, std::min<std::size_t>(rest.size(), 8));
    const auto master = derive_master_key("fuzz-password", key_size(cipher));

    {
        Decoder d(cipher, master);
        std::string out;
        (void)feed(d, rest, sizes, out);
    }
    {
        std::string salt(key_size(cipher), '\x5a');
        Encoder e(cipher, master, salt);
        std::string sealed;
        // Twice, so that a later chunk follows the salt-bearing first one.
        const std::string_view half1 = rest.substr(0, rest.size() / 2), half2 = rest.substr(rest.size() / 2);
        e.encode(half1, sealed);
        e.encode(half2, sealed);
        Decoder d(cipher, master);
        std::string out;
        if (feed(d, sealed, sizes, out) != Decoder::Status::ok) __builtin_trap();
        if (out != rest) __builtin_trap();
        if (!d.at_boundary()) __builtin_trap();
    }
    return 0;
}
