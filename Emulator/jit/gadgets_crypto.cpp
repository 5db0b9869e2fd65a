// Cryptographic extension gadgets: AES, SHA-1, SHA-256, SHA-512 and the
// SHA-3 helpers (EOR3, RAX1, XAR, BCAX), computed in portable C++.
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/simd.h"

// Emulates the Arm cryptographic vector instructions, SM3, SM4 and two SVE forms included, and
// recognises their encodings at translation time. The gen functions match an instruction word,
// then emit a gadget followed by one operand word that packs register numbers and an immediate.
// When the gadget runs, it unpacks that word through the field macros below, computes into a local
// vector, stores it to the destination register and steps over the operand word. The packing
// helper and these macros must therefore agree on every bit position. Apart from the AES tables,
// which are built on first use, gadgets share state only through the CPU's vector registers.
#define RD fld(ip[0], 0, 5)
#define RN fld(ip[0], 8, 5)
#define RM fld(ip[0], 16, 5)
#define RA fld(ip[0], 24, 5)
#define IMM fld(ip[0], 32, 8)

namespace {

// Forward and inverse AES S-boxes, computed rather than spelled out. The loop walks the nonzero
// field elements with p multiplied by 3 and q divided by 3 at each turn, so q stays the inverse of
// p and no inversion routine is needed.
struct AesTables {
    uint8_t sbox[256], inv[256];
    AesTables() {
        uint8_t p = 1, q = 1;
        do {
            p = p ^ (uint8_t)(p << 1) ^ (p & 0x80 ? 0x1b : 0);
            q ^= q << 1;
            q ^= q << 2;
            q ^= q << 4;
            if (q & 0x80) q ^= 0x09;
            // The XOR of q with its four left rotations is the linear part of the affine map, and
            // 0x63 the constant. On the first turn p is 3 and q is 0xf6, so x is 0x18 and sbox[3]
            // becomes 0x7b.
            uint8_t x = q ^ (uint8_t)(q << 1 | q >> 7) ^ (uint8_t)(q << 2 | q >> 6) ^ (uint8_t)(q << 3 | q >> 5) ^
                        (uint8_t)(q << 4 | q >> 4);
            sbox[p] = x ^ 0x63;
        } while (p != 1);
        // Zero has no inverse and p never reaches it, so its entry is set by hand: the affine map
        // of 0 is just the constant.
        sbox[0] = 0x63;
        // This has to follow the completed sbox. The S-box is a permutation, so every inv entry
        // gets written exactly once.
        for (int i = 0; i < 256; i++) inv[sbox[i]] = (uint8_t)i;
    }
};
// The function-local static is built once, on the first call, and C++ guarantees that concurrent
// first calls wait for it.
const AesTables& aes() {
    static const AesTables t;
    return t;
}

uint8_t xtime(uint8_t x) { return (uint8_t)(x << 1) ^ (x & 0x80 ? 0x1b : 0); }
// Multiplies in the AES field by shift and add: a doubles each turn and is XORed into r where b
// has a set bit. For a = 0x57 and b = 3, r becomes 0x57, then 0x57 ^ 0xae = 0xf9.
uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// The 32-bit rotates need n between 1 and 31, since n = 0 would shift by the full width, which C++
// leaves undefined. Callers here pass constants in that range.
inline uint32_t rol32(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t ror32c(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
// Unlike the 32-bit versions this accepts 0, which the XAR gadgets can produce from their
// immediate.
inline uint64_t ror64c(uint64_t x, unsigned n) { return n ? (x >> n) | (x << (64 - n)) : x; }

}  // namespace

// Kind 0 AESE, 1 AESD, 2 AESMC, 3 AESIMC.
template <int Kind>
static GADGET(gadget_aes) {
    const AesTables& T = aes();
    vreg in = f->cpu.vregs[RN], r;
    if (Kind <= 1) {
        vreg st;
        // The round key is XORed in before the substitution, for both directions.
        for (int i = 0; i < 16; i++) st.b[i] = f->cpu.vregs[RD].b[i] ^ in.b[i];
        for (int c = 0; c < 4; c++)
            for (int row = 0; row < 4; row++) {
                // Substitution works on single bytes, so the row shift can be folded into the
                // source index. Row 1 of column 0 comes from byte 5 when encrypting and byte 13
                // when decrypting; the + 4 keeps the left operand of % from going negative.
                int src = Kind == 0 ? row + 4 * ((c + row) % 4) : row + 4 * ((c - row + 4) % 4);
                r.b[row + 4 * c] = Kind == 0 ? T.sbox[st.b[src]] : T.inv[st.b[src]];
            }
    } else {
        for (int c = 0; c < 4; c++) {
            uint8_t a0 = in.b[4 * c], a1 = in.b[4 * c + 1], a2 = in.b[4 * c + 2], a3 = in.b[4 * c + 3];
            if (Kind == 2) {
                r.b[4 * c] = gmul(a0, 2) ^ gmul(a1, 3) ^ a2 ^ a3;
                r.b[4 * c + 1] = a0 ^ gmul(a1, 2) ^ gmul(a2, 3) ^ a3;
                r.b[4 * c + 2] = a0 ^ a1 ^ gmul(a2, 2) ^ gmul(a3, 3);
                r.b[4 * c + 3] = gmul(a0, 3) ^ a1 ^ a2 ^ gmul(a3, 2);
            } else {
                // The coefficients 14, 11, 13, 9 form the inverse of the 2, 3, 1, 1 matrix above,
                // so this undoes Kind 2 on each column.
                r.b[4 * c] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
                r.b[4 * c + 1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
                r.b[4 * c + 2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
                r.b[4 * c + 3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
            }
        }
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// SHA1C 0, SHA1P 1, SHA1M 2: Qd (abcd), Sn (e), Vm (w).
template <int Kind>
static GADGET(gadget_sha1_hash) {
    uint32_t X[4];
    memcpy(X, f->cpu.vregs[RD].s, 16);
    uint32_t Y = f->cpu.vregs[RN].s[0];
    const vreg W = f->cpu.vregs[RM];
    for (int e = 0; e < 4; e++) {
        uint32_t x = X[1], y = X[2], z = X[3], t;
        if (Kind == 0) t = ((y ^ z) & x) ^ z;
        else if (Kind == 1) t = x ^ y ^ z;
        else t = (x & y) | ((x | y) & z);
        Y = Y + rol32(X[0], 5) + t + W.s[e];
        // Rotated before the shift below so that it arrives in X[2] as the new c; the old X[3] is
        // kept in top to become the next round's e.
        X[1] = rol32(X[1], 30);
        uint32_t top = X[3];
        X[3] = X[2];
        X[2] = X[1];
        X[1] = X[0];
        X[0] = Y;
        Y = top;
    }
    vreg r;
    memcpy(r.s, X, 16);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

static uint32_t sigma0_256(uint32_t x) { return ror32c(x, 2) ^ ror32c(x, 13) ^ ror32c(x, 22); }
static uint32_t sigma1_256(uint32_t x) { return ror32c(x, 6) ^ ror32c(x, 11) ^ ror32c(x, 25); }

// SHA256H (Part1) and SHA256H2.
template <bool Part1>
static GADGET(gadget_sha256_hash) {
    uint32_t X[4], Y[4];
    memcpy(Part1 ? X : Y, f->cpu.vregs[RD].s, 16);
    memcpy(Part1 ? Y : X, f->cpu.vregs[RN].s, 16);
    const vreg W = f->cpu.vregs[RM];
    for (int e = 0; e < 4; e++) {
        uint32_t chs = ((Y[1] ^ Y[2]) & Y[0]) ^ Y[2];
        uint32_t maj = (X[0] & X[1]) | ((X[0] | X[1]) & X[2]);
        uint32_t t = Y[3] + sigma1_256(Y[0]) + chs + W.s[e];
        // X[3] briefly holds the new e and Y[3] the new a. They are saved in xt and yt before the
        // shift overwrites index 3, then cross over into the other half.
        X[3] = t + X[3];
        Y[3] = t + sigma0_256(X[0]) + maj;
        uint32_t xt = X[3], yt = Y[3];
        X[3] = X[2]; X[2] = X[1]; X[1] = X[0]; X[0] = yt;
        Y[3] = Y[2]; Y[2] = Y[1]; Y[1] = Y[0]; Y[0] = xt;
    }
    vreg r;
    memcpy(r.s, Part1 ? X : Y, 16);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Kind 0 SHA1H, 1 SHA1SU0, 2 SHA1SU1, 3 SHA256SU0, 4 SHA256SU1.
template <int Kind>
static GADGET(gadget_sha_misc) {
    const vreg d = f->cpu.vregs[RD], n = f->cpu.vregs[RN], m = f->cpu.vregs[RM];
    // Zeroed because Kind 0 sets lane 0 alone, and the other lanes must read as zero.
    vreg r = {};
    switch (Kind) {
        case 0: r.s[0] = rol32(n.s[0], 30); break;
        case 1:
            r.d[0] = d.d[1] ^ d.d[0] ^ m.d[0];
            r.d[1] = n.d[0] ^ d.d[1] ^ m.d[1];
            break;
        case 2: {
            uint32_t T[4] = {d.s[0] ^ n.s[1], d.s[1] ^ n.s[2], d.s[2] ^ n.s[3], d.s[3]};
            r.s[0] = rol32(T[0], 1);
            r.s[1] = rol32(T[1], 1);
            r.s[2] = rol32(T[2], 1);
            // The fourth new schedule word depends on the first, which is not in any input
            // register. That word is T[0] rotated by 1, and the extra rotate by 1 makes it 2.
            r.s[3] = rol32(T[3], 1) ^ rol32(T[0], 2);
            break;
        }
        case 3: {
            uint32_t T[4] = {d.s[1], d.s[2], d.s[3], n.s[0]};
            for (int e = 0; e < 4; e++) {
                uint32_t x = T[e];
                r.s[e] = (ror32c(x, 7) ^ ror32c(x, 18) ^ (x >> 3)) + d.s[e];
            }
            break;
        }
        default: {
            uint32_t T0[4] = {n.s[1], n.s[2], n.s[3], m.s[0]};
            uint32_t T1[2] = {m.s[2], m.s[3]};
            for (int e = 0; e < 2; e++) {
                uint32_t x = T1[e];
                r.s[e] = (ror32c(x, 17) ^ ror32c(x, 19) ^ (x >> 10)) + d.s[e] + T0[e];
            }
            // The last two words depend on the first two produced, so this loop must run after the
            // one above and reads r rather than an input.
            for (int e = 2; e < 4; e++) {
                uint32_t x = r.s[e - 2];
                r.s[e] = (ror32c(x, 17) ^ ror32c(x, 19) ^ (x >> 10)) + d.s[e] + T0[e];
            }
            break;
        }
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Kind 0 SHA512H, 1 SHA512H2, 2 SHA512SU0, 3 SHA512SU1, 4 RAX1, 5 EOR3, 6 BCAX, 7 XAR.
template <int Kind>
static GADGET(gadget_sha512) {
    const vreg w = f->cpu.vregs[RD], x = f->cpu.vregs[RN], y = f->cpu.vregs[RM], a = f->cpu.vregs[RA];
    vreg r;
    switch (Kind) {
        case 0: {
            uint64_t s1 = ror64c(y.d[1], 14) ^ ror64c(y.d[1], 18) ^ ror64c(y.d[1], 41);
            uint64_t hi = (y.d[1] & x.d[0]) ^ (~y.d[1] & x.d[1]);
            hi = hi + s1 + w.d[1];
            // The first round's result added to y.d[0] gives the new e, which the second round's
            // choose and sigma functions take as input. The high lane therefore has to be computed
            // before the low one.
            uint64_t tmp = hi + y.d[0];
            s1 = ror64c(tmp, 14) ^ ror64c(tmp, 18) ^ ror64c(tmp, 41);
            uint64_t lo = (tmp & y.d[1]) ^ (~tmp & x.d[0]);
            lo = lo + s1 + w.d[0];
            r.d[1] = hi;
            r.d[0] = lo;
            break;
        }
        case 1: {
            uint64_t s0 = ror64c(y.d[0], 28) ^ ror64c(y.d[0], 34) ^ ror64c(y.d[0], 39);
            uint64_t hi = (x.d[0] & y.d[1]) ^ (x.d[0] & y.d[0]) ^ (y.d[1] & y.d[0]);
            hi = hi + s0 + w.d[1];
            // The second round sees hi as its new a, so the low lane again waits for the high
            // lane.
            s0 = ror64c(hi, 28) ^ ror64c(hi, 34) ^ ror64c(hi, 39);
            uint64_t lo = (hi & y.d[0]) ^ (hi & y.d[1]) ^ (y.d[1] & y.d[0]);
            lo = lo + s0 + w.d[0];
            r.d[1] = hi;
            r.d[0] = lo;
            break;
        }
        case 2: {
            uint64_t s0 = ror64c(w.d[1], 1) ^ ror64c(w.d[1], 8) ^ (w.d[1] >> 7);
            r.d[0] = w.d[0] + s0;
            s0 = ror64c(x.d[0], 1) ^ ror64c(x.d[0], 8) ^ (x.d[0] >> 7);
            r.d[1] = w.d[1] + s0;
            break;
        }
        case 3: {
            uint64_t s1 = ror64c(x.d[1], 19) ^ ror64c(x.d[1], 61) ^ (x.d[1] >> 6);
            r.d[1] = w.d[1] + s1 + y.d[1];
            s1 = ror64c(x.d[0], 19) ^ ror64c(x.d[0], 61) ^ (x.d[0] >> 6);
            r.d[0] = w.d[0] + s1 + y.d[0];
            break;
        }
        case 4:
            // A right rotate by 63 is a left rotate by 1.
            for (int i = 0; i < 2; i++) r.d[i] = x.d[i] ^ ror64c(y.d[i], 63);
            break;
        case 5:
            for (int i = 0; i < 2; i++) r.d[i] = x.d[i] ^ y.d[i] ^ a.d[i];
            break;
        case 6:
            for (int i = 0; i < 2; i++) r.d[i] = x.d[i] ^ (y.d[i] & ~a.d[i]);
            break;
        default:
            for (int i = 0; i < 2; i++) r.d[i] = ror64c(x.d[i] ^ y.d[i], IMM & 63);
            break;
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// SM4's S-box: the affine map with row 0xd3 and constant 0xd3 around the
// inverse in GF(2^8) modulo x^8+x^7+x^6+x^5+x^4+x^2+1.
static const uint8_t sm4_sbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

// SM4E (Key false) and SM4EKEY (Key true).
template <bool Key>
static GADGET(gadget_sm4) {
    // The key schedule takes its state from RN and constants from RM; encryption takes its state
    // from the destination and round keys from RN.
    vreg r = Key ? f->cpu.vregs[RN] : f->cpu.vregs[RD];
    const vreg k = Key ? f->cpu.vregs[RM] : f->cpu.vregs[RN];
    for (int index = 0; index < 4; index++) {
        uint32_t v = r.s[3] ^ r.s[2] ^ r.s[1] ^ k.s[index];
        uint32_t b = 0;
        for (int i = 0; i < 4; i++) b |= (uint32_t)sm4_sbox[(v >> (8 * i)) & 0xff] << (8 * i);
        // The two modes share the S-box step and differ only in this linear mix.
        if (Key)
            v = b ^ rol32(b, 13) ^ rol32(b, 23);
        else
            v = b ^ rol32(b, 2) ^ rol32(b, 10) ^ rol32(b, 18) ^ rol32(b, 24);
        v ^= r.s[0];
        // The state is a sliding window: each round drops the oldest word and appends the new one,
        // so four rounds replace all four lanes.
        r.s[0] = r.s[1];
        r.s[1] = r.s[2];
        r.s[2] = r.s[3];
        r.s[3] = v;
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// SM3: Kind 0 SS1, 1 TT1A, 2 TT1B, 3 TT2A, 4 TT2B, 5 PARTW1, 6 PARTW2.  IMM = lane of Vm.
template <int Kind>
static GADGET(gadget_sm3) {
    const vreg d = f->cpu.vregs[RD], n = f->cpu.vregs[RN], m = f->cpu.vregs[RM], a = f->cpu.vregs[RA];
    vreg r = {};
    if (Kind == 0) {
        r.s[3] = rol32(rol32(n.s[3], 12) + m.s[3] + a.s[3], 7);
    } else if (Kind <= 4) {
        uint32_t wj = m.s[IMM & 3];
        // Working variables sit in descending lanes: A in lane 3 down to D in lane 0. Lane 3 of n
        // is expected to hold the value Kind 0 computes.
        uint32_t x = d.s[3], y = d.s[2], z = d.s[1];
        if (Kind <= 2) {
            uint32_t ss2 = n.s[3] ^ rol32(x, 12);
            uint32_t tt1 = Kind == 1 ? (z ^ (x ^ y)) : ((x & y) | (x & z) | (y & z));
            tt1 = tt1 + d.s[0] + ss2 + wj;
            r.s[0] = z;
            r.s[1] = rol32(y, 9);
            r.s[2] = x;
            r.s[3] = tt1;
        } else {
            uint32_t tt2 = Kind == 3 ? (z ^ (x ^ y)) : ((x & y) | (~x & z));
            tt2 = tt2 + d.s[0] + n.s[3] + wj;
            r.s[0] = z;
            r.s[1] = rol32(y, 19);
            r.s[2] = x;
            r.s[3] = tt2 ^ rol32(tt2, 9) ^ rol32(tt2, 17);
        }
    } else if (Kind == 5) {
        for (int i = 0; i < 3; i++) r.s[i] = (d.s[i] ^ n.s[i]) ^ rol32(m.s[i + 1], 15);
        for (int i = 0; i < 4; i++) {
            // Lane 3 needs the finished lane 0, which the i = 0 turn produced, so it is formed
            // here and not in the loop above.
            if (i == 3) r.s[3] = (d.s[3] ^ n.s[3]) ^ rol32(r.s[0], 15);
            r.s[i] = r.s[i] ^ rol32(r.s[i], 15) ^ rol32(r.s[i], 23);
        }
    } else {
        uint32_t tmp[4];
        for (int i = 0; i < 4; i++) tmp[i] = n.s[i] ^ rol32(m.s[i], 7);
        for (int i = 0; i < 4; i++) r.s[i] = d.s[i] ^ tmp[i];
        // Kind 5 derived lane 3 from a lane 0 that still lacked tmp[0]. Rotations and XOR are
        // linear, so the missing part can be mixed on its own and XORed in afterwards.
        uint32_t t2 = rol32(tmp[0], 15);
        t2 = t2 ^ rol32(t2, 15) ^ rol32(t2, 23);
        r.s[3] ^= t2;
    }
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Declared early for gen_sve, and the default arguments live here because the definition may not
// repeat them.
static uint64_t CW(unsigned rd, unsigned rn, unsigned rm, unsigned ra = 0, unsigned imm = 0);

// The two SVE forms translated, with the vector length fixed at 128 bits:
// EOR Zd.D, Zn.D, Zm.D and XAR Zdn.D, Zdn.D, Zm.D, #rotation (IMM, 1-64).
GADGET(gadget_sve_eor_d) {
    vreg r;
    r.d[0] = f->cpu.vregs[RN].d[0] ^ f->cpu.vregs[RM].d[0];
    r.d[1] = f->cpu.vregs[RN].d[1] ^ f->cpu.vregs[RM].d[1];
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

GADGET(gadget_sve_xar_d) {
    // A rotation of 64 masks to 0, which ror64c returns unchanged, as a full turn should.
    unsigned rot = IMM & 63;
    vreg r;
    for (int i = 0; i < 2; i++) r.d[i] = ror64c(f->cpu.vregs[RD].d[i] ^ f->cpu.vregs[RM].d[i], rot);
    vreg_store(&f->cpu.vregs[RD], r);
    NEXT(1);
}

// Returns 1 once a gadget and its operand word are emitted, or -1 with nothing emitted when the
// word is neither form.
int gen_sve(struct gen_state* s, uint32_t insn) {
    if ((insn & 0xffe0fc00) == 0x04a03000) {
        gen(s, G(gadget_sve_eor_d));
        gen(s, CW(insn & 31, (insn >> 5) & 31, (insn >> 16) & 31));
        return 1;
    }
    if ((insn & 0xffa0fc00) == 0x04a03400) {  // XAR with tszh = 1x: 64-bit elements
        unsigned tsize_imm = (insn >> 16) & 0x7f;  // tszh:tszl:imm3 without the top bit of tszh
        unsigned value = 64 | ((insn >> 22) & 1) << 5 | ((insn >> 16) & 0x1f);
        (void)tsize_imm;
        // The encoding counts downwards: value 127 means rotate by 1, and value 64 means rotate by
        // 64.
        unsigned rot = 128 - value;
        gen(s, G(gadget_sve_xar_d));
        // The destination doubles as first source, so the second source, at bits 5 to 9, goes into
        // the RM field and RN stays unused.
        gen(s, CW(insn & 31, 0, (insn >> 5) & 31, 0, rot));
        return 1;
    }
    return -1;
}

// Inverse of the field macros. The immediate is widened before shifting because a 32-bit shift by
// 32 is undefined. CW(1, 2, 3, 0, 63) gives 0x3f00030201.
static uint64_t CW(unsigned rd, unsigned rn, unsigned rm, unsigned ra, unsigned imm) {
    return rd | (rn << 8) | ((uint64_t)rm << 16) | ((uint64_t)ra << 24) | ((uint64_t)imm << 32);
}

// Returns -1 when the word is not a cryptographic instruction.
int gen_crypto(struct gen_state* s, uint32_t insn) {
    unsigned rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31, ra = (insn >> 10) & 31;
    if ((insn & 0xfffe0c00) == 0x4e280800) {
        unsigned op = (insn >> 12) & 31;
        static const uint64_t t[4] = {G(gadget_aes<0>), G(gadget_aes<1>), G(gadget_aes<2>), G(gadget_aes<3>)};
        // Checked before anything is emitted, which also keeps the table index within 0 to 3.
        if (op < 4 || op > 7) return gen_undefined(s);
        gen(s, t[op - 4]);
        gen(s, CW(rd, rn, 0));
        return 1;
    }
    if ((insn & 0xffe08c00) == 0x5e000000) {
        unsigned op = (insn >> 12) & 7;
        uint64_t g;
        switch (op) {
            case 0: g = G(gadget_sha1_hash<0>); break;
            case 1: g = G(gadget_sha1_hash<1>); break;
            case 2: g = G(gadget_sha1_hash<2>); break;
            case 3: g = G(gadget_sha_misc<1>); break;
            case 4: g = G(gadget_sha256_hash<true>); break;
            case 5: g = G(gadget_sha256_hash<false>); break;
            case 6: g = G(gadget_sha_misc<4>); break;
            default: return gen_undefined(s);
        }
        gen(s, g);
        gen(s, CW(rd, rn, rm));
        return 1;
    }
    if ((insn & 0xfffe0c00) == 0x5e280800) {
        unsigned op = (insn >> 12) & 31;
        uint64_t g;
        switch (op) {
            case 0: g = G(gadget_sha_misc<0>); break;
            case 1: g = G(gadget_sha_misc<2>); break;
            case 2: g = G(gadget_sha_misc<3>); break;
            default: return gen_undefined(s);
        }
        gen(s, g);
        gen(s, CW(rd, rn, 0));
        return 1;
    }
    if ((insn & 0xffe0f000) == 0xce608000) {
        // Indexed by bits 10 and 11 in encoding order, which skips Kind 2: that one has two
        // registers and its own pattern below.
        static const uint64_t t[4] = {G(gadget_sha512<0>), G(gadget_sha512<1>), G(gadget_sha512<3>), G(gadget_sha512<4>)};
        gen(s, t[(insn >> 10) & 3]);
        gen(s, CW(rd, rn, rm));
        return 1;
    }
    if ((insn & 0xfffffc00) == 0xcec08000) {
        gen(s, G(gadget_sha512<2>));
        gen(s, CW(rd, rn, 0));
        return 1;
    }
    if ((insn & 0xffe08000) == 0xce000000 || (insn & 0xffe08000) == 0xce200000) {
        gen(s, (insn & 0x00200000) ? G(gadget_sha512<6>) : G(gadget_sha512<5>));
        gen(s, CW(rd, rn, rm, ra));
        return 1;
    }
    if ((insn & 0xffe08000) == 0xce400000) {  // SM3SS1
        gen(s, G(gadget_sm3<0>));
        gen(s, CW(rd, rn, rm, ra));
        return 1;
    }
    if ((insn & 0xffe0c000) == 0xce408000) {  // SM3TT*
        static const uint64_t t[4] = {G(gadget_sm3<1>), G(gadget_sm3<2>), G(gadget_sm3<3>), G(gadget_sm3<4>)};
        gen(s, t[(insn >> 10) & 3]);
        // Bits 12 and 13 select the lane of Vm and travel in the immediate field.
        gen(s, CW(rd, rn, rm, 0, (insn >> 12) & 3));
        return 1;
    }
    if ((insn & 0xffe0fc00) == 0xce60c000 || (insn & 0xffe0fc00) == 0xce60c400) {
        gen(s, (insn & 0x400) ? G(gadget_sm3<6>) : G(gadget_sm3<5>));
        gen(s, CW(rd, rn, rm));
        return 1;
    }
    if ((insn & 0xffe0fc00) == 0xce60c800) {
        gen(s, G(gadget_sm4<true>));
        gen(s, CW(rd, rn, rm));
        return 1;
    }
    if ((insn & 0xfffffc00) == 0xcec08400) {
        gen(s, G(gadget_sm4<false>));
        gen(s, CW(rd, rn, 0));
        return 1;
    }
    if ((insn & 0xffe00000) == 0xce800000) {
        gen(s, G(gadget_sha512<7>));
        // The six-bit rotation covers the bits that ra was decoded from, so ra is left out here.
        gen(s, CW(rd, rn, rm, 0, (insn >> 10) & 63));
        return 1;
    }
    return -1;
}

// Aliases for the likely exit targets (see gadget.h) among this file's
// gadgets.
#define JIT_GADGET_FILE_gadgets_crypto
#include "Emulator/jit/likely_successor_aliases.h"
