/*
 * Decodes a Deflate64 stream block by block. Decoder::run reads each block header and picks
 * stored, fixed or dynamic; the last two prepare a pair of Huffman codes and share the symbol loop
 * in codes. Input comes in through next_byte, mostly by way of bits, while output leaves through
 * put, which writes each byte both to the window that later copies read and to the buffer that
 * flush hands to the sink.
 */
#include "inflate64.hpp"

#include <array>
#include <vector>

namespace vantrel::platform::detail {

namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxLitLen = 286;
constexpr int kMaxDist = 32;
// Must stay a power of two, because positions in the window are found by masking.
constexpr std::size_t kWindow = 65536;
constexpr std::size_t kFlushAt = 32768;

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct Huffman {
    // Entry 0 counts the symbols that have no code.
    std::array<short, kMaxBits + 1> count{};
    std::array<short, 288> symbol{};
};

// Builds the code from the lengths. Answers 0 for a complete code, a positive number for an
// incomplete one and a negative number for an over-subscribed one.
int construct(Huffman& h, const short* length, int n) {
    h.count.fill(0);
    for (int s = 0; s < n; ++s) ++h.count[static_cast<std::size_t>(length[s])];
    // A code without symbols counts as complete, which lets a block of plain literals omit
    // distance codes. Decoding with such a code throws.
    if (h.count[0] == n) return 0;
    // Counts the codes still free at each length: doubled per step, less those used. Lengths 1, 2,
    // 2 go 2-1=1, then 2-2=0, complete; lengths 1, 1, 2 go 0, then -1, over-subscribed.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h.count[static_cast<std::size_t>(len)];
        if (left < 0) return left;
    }
    std::array<short, kMaxBits + 1> offs{};
    // Finds where each length's symbols start: with one code of length 1 and two of length 2, they
    // start at 0 and 1. Filling in symbol order then keeps equal lengths sorted by symbol, as
    // decode relies on.
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = static_cast<short>(offs[len] + h.count[len]);
    for (int s = 0; s < n; ++s)
        if (length[s] != 0) h.symbol[static_cast<std::size_t>(offs[length[s]]++)] = static_cast<short>(s);
    return left;
}

// Indexed by symbol minus 257. Symbol 266 is index 9: base 13 with one extra bit, so length 13 or
// 14.
constexpr std::array<int, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
// The last length code carries 16 extra bits in Deflate64 (plain deflate: length 258, none).
constexpr std::array<int, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 30 and 31 exist only in Deflate64.
constexpr std::array<int, kMaxDist> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                 49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// The largest distance is code 31 with all 14 bits set: 49153 + 16383 = 65536, exactly the window
// size.
constexpr std::array<int, kMaxDist> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                  7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// Keeps references to the source and sink, which must outlive it, and decodes one stream.
class Decoder {
public:
    Decoder(const Inflate64Source& source, const Inflate64Sink& sink) : source_(source), sink_(sink), window_(kWindow) {}

    void run() {
        bool last = false;
        while (!last) {
            last = bits(1) != 0;
            switch (bits(2)) {
                case 0: stored(); break;
                case 1: fixed(); break;
                case 2: dynamic(); break;
                default: throw Inflate64Error("invalid block type");
            }
        }
        // Hands over what is left below the flush threshold. When decoding throws, this is
        // skipped, though earlier chunks have already reached the sink.
        flush();
    }

private:
    // Refills the whole buffer, so the source may be read beyond the end of the stream. The
    // unsigned cast keeps bytes from 0x80 up from turning negative.
    int next_byte() {
        if (in_pos_ == in_len_) {
            in_len_ = source_(in_, sizeof in_);
            in_pos_ = 0;
            if (in_len_ == 0) throw Inflate64Error("compressed data ends early");
        }
        return static_cast<unsigned char>(in_[in_pos_++]);
    }

    // Takes bits from the low end and fetches a byte only when short, so fewer than 8 stay
    // buffered. From the byte 0xB5, bits(3) gives 5 and leaves 22 in five bits. A need of 0 gives
    // 0 and reads nothing.
    std::uint32_t bits(int need) {
        std::uint64_t val = bitbuf_;
        while (bitcnt_ < need) {
            val |= static_cast<std::uint64_t>(next_byte()) << bitcnt_;
            bitcnt_ += 8;
        }
        bitbuf_ = val >> need;
        bitcnt_ -= need;
        return static_cast<std::uint32_t>(val & ((std::uint64_t{1} << need) - 1));
    }

    // Adds one bit per length; first is the lowest code of that length and index its place in the
    // symbol table. With symbols A, B, C of lengths 1, 2, 2, the bits 1, 1 fail at length 1, then
    // give code 3 against first 2 and index 1: entry 2, which is C.
    int decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(bits(1));
            const int count = h.count[static_cast<std::size_t>(len)];
            if (code - count < first) return h.symbol[static_cast<std::size_t>(index + (code - first))];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        throw Inflate64Error("invalid Huffman code");
    }

    // total_ counts all output so far and, masked, gives the window slot to write.
    void put(unsigned char c) {
        window_[static_cast<std::size_t>(total_ & (kWindow - 1))] = c;
        ++total_;
        pending_.push_back(static_cast<char>(c));
        if (pending_.size() >= kFlushAt) flush();
    }

    void flush() {
        if (pending_.empty()) return;
        sink_(pending_.data(), pending_.size());
        pending_.clear();
    }

    // A stored block starts on a byte boundary. Dropping the buffered bits skips just the padding,
    // since bits leaves less than a byte there. Length 5 arrives as 05 00 FA FF, and length 0 is
    // valid.
    void stored() {
        bitbuf_ = 0;
        bitcnt_ = 0;
        unsigned len = static_cast<unsigned>(next_byte());
        len |= static_cast<unsigned>(next_byte()) << 8;
        unsigned nlen = static_cast<unsigned>(next_byte());
        nlen |= static_cast<unsigned>(next_byte()) << 8;
        if (len != (~nlen & 0xFFFFu)) throw Inflate64Error("stored block length does not match its complement");
        while (len-- > 0) put(static_cast<unsigned char>(next_byte()));
    }

    void codes(const Huffman& lencode, const Huffman& distcode) {
        for (;;) {
            int symbol = decode(lencode);
            if (symbol < 256) {
                put(static_cast<unsigned char>(symbol));
                continue;
            }
            if (symbol == 256) return;
            symbol -= 257;
            // The fixed code also defines symbols 286 and 287, which have no table entry.
            if (symbol >= static_cast<int>(kLenBase.size())) throw Inflate64Error("invalid length code");
            const std::uint32_t len = static_cast<std::uint32_t>(kLenBase[static_cast<std::size_t>(symbol)]) +
                                      bits(kLenExtra[static_cast<std::size_t>(symbol)]);
            symbol = decode(distcode);
            if (symbol >= kMaxDist) throw Inflate64Error("invalid distance code");
            const std::uint64_t dist = static_cast<std::uint64_t>(kDistBase[static_cast<std::size_t>(symbol)]) +
                                       bits(kDistExtra[static_cast<std::size_t>(symbol)]);
            // Keeps a copy from reading window bytes that were not written yet.
            if (dist > total_ || dist > kWindow) throw Inflate64Error("distance too far back");
            // Goes byte by byte because the source may overlap the output: distance 1 with length
            // 5 repeats the last byte five times. Each put advances total_, so the read position
            // moves along too.
            for (std::uint32_t i = 0; i < len; ++i)
                put(window_[static_cast<std::size_t>((total_ - dist) & (kWindow - 1))]);
        }
    }

    void fixed() {
        if (!fixed_built_) {
            std::array<short, 288> lengths{};
            int s = 0;
            for (; s < 144; ++s) lengths[static_cast<std::size_t>(s)] = 8;
            for (; s < 256; ++s) lengths[static_cast<std::size_t>(s)] = 9;
            for (; s < 280; ++s) lengths[static_cast<std::size_t>(s)] = 7;
            for (; s < 288; ++s) lengths[static_cast<std::size_t>(s)] = 8;
            // The result needs no check, as these constant lengths form a complete code; so do the
            // 32 distance codes of 5 bits.
            construct(fixed_len_, lengths.data(), 288);
            std::array<short, kMaxDist> dist{};
            dist.fill(5);
            construct(fixed_dist_, dist.data(), kMaxDist);
            fixed_built_ = true;
        }
        codes(fixed_len_, fixed_dist_);
    }

    void dynamic() {
        static constexpr std::array<int, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        const int nlen = static_cast<int>(bits(5)) + 257;
        const int ndist = static_cast<int>(bits(5)) + 1;
        const int ncode = static_cast<int>(bits(4)) + 4;
        // Five bits plus 257 can reach 288, more than the lengths array allows for.
        if (nlen > kMaxLitLen || ndist > kMaxDist) throw Inflate64Error("too many length or distance codes");
        std::array<short, kMaxLitLen + kMaxDist> lengths{};
        // Code lengths that are not sent stay 0, meaning unused.
        for (int i = 0; i < ncode; ++i) lengths[static_cast<std::size_t>(kOrder[static_cast<std::size_t>(i)])] = static_cast<short>(bits(3));
        Huffman lencode, distcode;
        // lencode first serves for reading the lengths and is rebuilt below for literals. The 19
        // entries used here are overwritten, as at least 258 lengths follow.
        if (construct(lencode, lengths.data(), 19) != 0) throw Inflate64Error("incomplete code length code");
        int index = 0;
        // Literal and distance lengths form one run, so a repeat may cross from the first set into
        // the second.
        while (index < nlen + ndist) {
            int symbol = decode(lencode);
            if (symbol < 16) {
                lengths[static_cast<std::size_t>(index++)] = static_cast<short>(symbol);
                continue;
            }
            short len = 0;
            int repeat = 0;
            // 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and 18 gives 11
            // to 138.
            if (symbol == 16) {
                if (index == 0) throw Inflate64Error("repeat with no first length");
                len = lengths[static_cast<std::size_t>(index - 1)];
                repeat = 3 + static_cast<int>(bits(2));
            } else if (symbol == 17) {
                repeat = 3 + static_cast<int>(bits(3));
            } else {
                repeat = 11 + static_cast<int>(bits(7));
            }
            if (index + repeat > nlen + ndist) throw Inflate64Error("too many lengths");
            while (repeat-- > 0) lengths[static_cast<std::size_t>(index++)] = len;
        }
        if (lengths[256] == 0) throw Inflate64Error("no end-of-block code");
        int err = construct(lencode, lengths.data(), nlen);
        // An incomplete code is accepted only when its used symbols all have length 1, which here
        // means a single symbol.
        if (err < 0 || (err > 0 && nlen != lencode.count[0] + lencode.count[1]))
            throw Inflate64Error("invalid literal/length code lengths");
        err = construct(distcode, lengths.data() + nlen, ndist);
        if (err < 0 || (err > 0 && ndist != distcode.count[0] + distcode.count[1]))
            throw Inflate64Error("invalid distance code lengths");
        codes(lencode, distcode);
    }

    const Inflate64Source& source_;
    const Inflate64Sink& sink_;
    char in_[16384];
    std::size_t in_len_ = 0, in_pos_ = 0;
    // Bits read but not yet used, next one lowest; bitcnt_ says how many are valid.
    std::uint64_t bitbuf_ = 0;
    int bitcnt_ = 0;
    std::vector<unsigned char> window_;
    std::uint64_t total_ = 0;
    std::vector<char> pending_;
    bool fixed_built_ = false;
    Huffman fixed_len_, fixed_dist_;
};

}  // namespace

void inflate64(const Inflate64Source& source, const Inflate64Sink& sink) {
    Decoder d(source, sink);
    d.run();
}

}  // namespace vantrel::platform::detail
