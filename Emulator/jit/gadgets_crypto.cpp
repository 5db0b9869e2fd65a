// Cryptographic extension gadgets: AES, SHA-1, SHA-256, SHA-512 and the
// SHA-3 helpers (EOR3, RAX1, XAR, BCAX), computed in portable C++.
#include "Emulator/jit/gadget.h"
#include "Emulator/jit/gen.h"
#include "Emulator/jit/simd.h"

#define RD fld(ip[0], 0, 5)
#define RN fld(ip[0], 8, 5)
#define RM fld(ip[0], 16, 5)
#define RA fld(ip[0], 24, 5)
#define IMM fld(ip[0], 32, 8)

namespace {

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
            uint8_t x = q ^ (uint8_t)(q << 1 | q >> 7) ^ (uint8_t)(q << 2 | q >> 6) ^ (uint8_t)(q << 3 | q >> 5) ^
                        (uint8_t)(q << 4 | q >> 4);
            sbox[p] = x ^ 0x63;
        } while (p != 1);
        sbox[0] = 0x63;
        for (int i = 0; i < 256; i++) inv[sbox[i]] = (uint8_t)i;
    }
};
const AesTables& aes() {
    static const AesTables t;
    return t;
}

uint8_t xtime(uint8_t x) { return (uint8_t)(x << 1) ^ (x & 0x80 ? 0x1b : 0); }
uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

inline uint32_t rol32(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t ror32c(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t ror64c(uint64_t x, unsigned n) { return n ? (x >> n) | (x << (64 - n)) : x; }

}  // namespace

// Kind 0 AESE, 1 AESD, 2 AESMC, 3 AESIMC.
template <int Kind>
static GADGET(gadget_aes) {
    const AesTables& T = aes();
    vreg in = f->cpu.vregs[RN], r;
    if (Kind <= 1) {
        vreg st;
        for (int i = 0; i < 16; i++) st.b[i] = f->cpu.vregs[RD].b[i] ^ in.b[i];
        for (int c = 0; c < 4; c++)
            for (int row = 0; row < 4; row++) {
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
                r.b[4 * c] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
                r.b[4 * c + 1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
                r.b[4 * c + 2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
                r.b[4 * c + 3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
            }
        }
    }
    f->cpu.vregs[RD] = r;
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
    f->cpu.vregs[RD] = r;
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
        X[3] = t + X[3];
        Y[3] = t + sigma0_256(X[0]) + maj;
        uint32_t xt = X[3], yt = Y[3];
        X[3] = X[2]; X[2] = X[1]; X[1] = X[0]; X[0] = yt;
        Y[3] = Y[2]; Y[2] = Y[1]; Y[1] = Y[0]; Y[0] = xt;
    }
    vreg r;
    memcpy(r.s, Part1 ? X : Y, 16);
    f->cpu.vregs[RD] = r;
    NEXT(1);
}

// Kind 0 SHA1H, 1 SHA1SU0, 2 SHA1SU1, 3 SHA256SU0, 4 SHA256SU1.
template <int Kind>
static GADGET(gadget_sha_misc) {
    const vreg d = f->cpu.vregs[RD], n = f->cpu.vregs[RN], m = f->cpu.vregs[RM];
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
            for (int e = 2; e < 4; e++) {
                uint32_t x = r.s[e - 2];
                r.s[e] = (ror32c(x, 17) ^ ror32c(x, 19) ^ (x >> 10)) + d.s[e] + T0[e];
            }
            break;
        }
    }
    f->cpu.vregs[RD] = r;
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
    f->cpu.vregs[RD] = r;
    NEXT(1);
}

static uint64_t CW(unsigned rd, unsigned rn, unsigned rm, unsigned ra = 0, unsigned imm = 0) {
    return rd | (rn << 8) | ((uint64_t)rm << 16) | ((uint64_t)ra << 24) | ((uint64_t)imm << 32);
}

// Returns -1 when the word is not a cryptographic instruction.
int gen_crypto(struct gen_state* s, uint32_t insn) {
    unsigned rd = insn & 31, rn = (insn >> 5) & 31, rm = (insn >> 16) & 31, ra = (insn >> 10) & 31;
    if ((insn & 0xfffe0c00) == 0x4e280800) {
        unsigned op = (insn >> 12) & 31;
        static const uint64_t t[4] = {G(gadget_aes<0>), G(gadget_aes<1>), G(gadget_aes<2>), G(gadget_aes<3>)};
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
    if ((insn & 0xffe00000) == 0xce800000) {
        gen(s, G(gadget_sha512<7>));
        gen(s, CW(rd, rn, rm, 0, (insn >> 10) & 63));
        return 1;
    }
    return -1;
}
