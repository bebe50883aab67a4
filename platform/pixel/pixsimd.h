#pragma once
// SIMD kernels written once over a vector-ops struct V (SSE2: 128 bits, AVX2:
// 256 bits). Included by one source file per instruction set, inside an
// anonymous namespace there, so each set keeps its own copies.
//
// The equations are those of the scalar reference, on 16-bit lanes: every
// product is the high half of a 16 x 16-bit product, which is the floor of the
// exact quotient by 65536 (multipliers above 32767 are applied to a doubled,
// quadrupled or octupled input, or split into 65536 + rest, giving the same
// result). Packing with unsigned saturation clamps to 0..255.
//
// AVX2 packs and unpacks within each 128-bit half. Kernels that read and
// write the same number of registers stay in order by themselves; the others
// put the 64-bit quarters of their one narrow register in the order 0, 2, 1, 3
// (V::Order, nothing for SSE2), before widening or after narrowing.

namespace {

template <class V>
struct Simd {
  using v = typename V::v;
  static constexpr int N = V::N;  // bytes per register
  static constexpr uint32_t G = N / 2;  // pixels per step: two registers of 4-byte pixels

  // Two registers of 4-byte pixels to four 16-bit channel vectors.
  static void Split4(v p0, v p1, v& c0, v& c1, v& c2, v& c3) {
    const v m = V::s32(0xFF);
    c0 = V::packs32(V::and_(p0, m), V::and_(p1, m));
    c1 = V::packs32(V::and_(V::template srli32<8>(p0), m), V::and_(V::template srli32<8>(p1), m));
    c2 = V::packs32(V::and_(V::template srli32<16>(p0), m), V::and_(V::template srli32<16>(p1), m));
    c3 = V::packs32(V::template srli32<24>(p0), V::template srli32<24>(p1));
  }
  // Inverse of Split4, saturating each channel to 0..255.
  static void Join4(v c0, v c1, v c2, v c3, v& p0, v& p1) {
    v a = V::packus16(c0, c1), b = V::packus16(c2, c3);
    v ac = V::unlo8(a, b), bd = V::unhi8(a, b);
    p0 = V::unlo8(ac, bd);
    p1 = V::unhi8(ac, bd);
  }

  static void Forward(v b, v g, v r, v& y, v& u, v& vv) {
    y = V::add16(V::add16(V::s16(16), V::mulhiu(r, V::s16(19589))),
                 V::add16(V::mulhiu(g, V::s16(38444)), V::mulhiu(b, V::s16(7504))));
    u = V::template srli16<1>(V::add16(V::sub16(V::add16(b, V::mulhi(r, V::s16(-22112))), V::mulhiu(g, V::s16(43424))),
                                      V::s16(257)));
    vv = V::template srli16<1>(V::add16(V::sub16(V::sub16(r, V::mulhiu(b, V::s16(10695))), V::mulhiu(g, V::s16(54840))),
                                       V::s16(257)));
  }

  static void Reverse(v y, v u, v vv, v& b, v& g, v& r) {
    v x = V::subsu16(y, V::s16(16));
    v yy = V::add16(x, V::mulhiu(x, V::s16(10748)));  // 76284 = 65536 + 10748
    u = V::sub16(u, V::s16(128));
    vv = V::sub16(vv, V::s16(128));
    v v4 = V::template slli16<2>(vv);
    r = V::add16(yy, V::mulhi(v4, V::s16(26149)));
    g = V::sub16(V::add16(yy, V::mulhi(v4, V::s16(-13320))), V::mulhi(u, V::s16(25690)));
    b = V::add16(yy, V::mulhi(V::template slli16<3>(u), V::s16(16523)));
  }

  static v Clamp(v x) { return V::min16(V::max16(x, V::zero()), V::s16(255)); }

  // -------------------------------------------------------------------------

  static void BgraToYuva(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + G <= n; i += G) {
      v b, g, r, a, y, u, vv, o0, o1;
      Split4(V::ld(src + 4 * i), V::ld(src + 4 * i + N), b, g, r, a);
      Forward(b, g, r, y, u, vv);
      Join4(y, u, vv, a, o0, o1);
      V::st(dst + 4 * i, o0);
      V::st(dst + 4 * i + N, o1);
    }
    klpix::ScalarBgraToYuva(dst + 4 * i, src + 4 * i, n - i);
  }

  static void YuvaToBgra(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + G <= n; i += G) {
      v y, u, vv, a, b, g, r, o0, o1;
      Split4(V::ld(src + 4 * i), V::ld(src + 4 * i + N), y, u, vv, a);
      Reverse(y, u, vv, b, g, r);
      Join4(b, g, r, a, o0, o1);
      V::st(dst + 4 * i, o0);
      V::st(dst + 4 * i + N, o1);
    }
    klpix::ScalarYuvaToBgra(dst + 4 * i, src + 4 * i, n - i);
  }

  // V::Store3 writes the first three bytes of every pixel and may write two
  // bytes beyond them, which the next group overwrites: the loop leaves at
  // least one pixel to the scalar tail.
  static void YuvaToBgr3(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + G < n; i += G) {
      v y, u, vv, a, b, g, r, o0, o1;
      Split4(V::ld(src + 4 * i), V::ld(src + 4 * i + N), y, u, vv, a);
      Reverse(y, u, vv, b, g, r);
      Join4(b, g, r, a, o0, o1);
      V::Store3(dst + 3 * i, o0);
      V::Store3(dst + 3 * i + 3 * N / 4, o1);
    }
    klpix::ScalarYuvaToBgr3(dst + 3 * i, src + 4 * i, n - i);
  }

  template <int GShift, int RShift>
  static v Pack16(v b, v g, v r) {
    v w = V::template srli16<3>(b);
    w = V::or_(w, V::template slli16<5>(V::template srli16<GShift>(g)));
    return V::or_(w, V::template slli16<RShift>(V::template srli16<3>(r)));
  }

  // "BGRA" pixels to 16-bit words, in place in their 32-bit lanes: blue from
  // bits 3-7, green from bits 8 + GShift - 15, red from the top bits of 16-23.
  template <int GShift, int RShift>
  static v Pack16Lanes(v p) {
    constexpr int GBits = 8 - GShift;
    v w = V::and_(V::template srli32<3>(p), V::s32(0x1F));
    w = V::or_(w, V::and_(V::template srli32<8 + GShift - 5>(p), V::s32(((1 << GBits) - 1) << 5)));
    return V::or_(w, V::and_(V::template srli32<19 - RShift>(p), V::s32(0x1F << RShift)));
  }

  template <bool FromYuv, int GShift, int RShift>
  static void ToWords(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + G <= n; i += G) {
      v p0 = V::ld(src + 4 * i), p1 = V::ld(src + 4 * i + N), w;
      if constexpr (FromYuv) {
        v y, u, vv, a, b, g, r;
        Split4(p0, p1, y, u, vv, a);
        Reverse(y, u, vv, b, g, r);
        w = Pack16<GShift, RShift>(Clamp(b), Clamp(g), Clamp(r));
      } else {
        w = V::packlo32(Pack16Lanes<GShift, RShift>(p0), Pack16Lanes<GShift, RShift>(p1));
      }
      V::st(dst + 2 * i, V::Order(w));
    }
    if constexpr (FromYuv) {
      if (GShift == 2) klpix::ScalarYuvaToG565(dst + 2 * i, src + 4 * i, n - i);
      else klpix::ScalarYuvaToG555(dst + 2 * i, src + 4 * i, n - i);
    } else {
      if (GShift == 2) klpix::ScalarBgraToG565(dst + 2 * i, src + 4 * i, n - i);
      else klpix::ScalarBgraToG555(dst + 2 * i, src + 4 * i, n - i);
    }
  }
  static void YuvaToG565(uint8_t* d, const uint8_t* s, uint32_t n) { ToWords<true, 2, 11>(d, s, n); }
  static void YuvaToG555(uint8_t* d, const uint8_t* s, uint32_t n) { ToWords<true, 3, 10>(d, s, n); }
  static void BgraToG565(uint8_t* d, const uint8_t* s, uint32_t n) { ToWords<false, 2, 11>(d, s, n); }
  static void BgraToG555(uint8_t* d, const uint8_t* s, uint32_t n) { ToWords<false, 3, 10>(d, s, n); }

  // 4:2:2 register of G pixels: Y per pixel, U and V repeated over each pair.
  template <bool Uyvy>
  static void Unpack422(v p, v& y, v& u, v& vv) {
    v lo = V::and_(p, V::s16(0xFF)), hi = V::template srli16<8>(p);
    y = Uyvy ? hi : lo;
    v c = Uyvy ? lo : hi;  // U0 V0 U1 V1 ...
    u = V::template shufhi<0xA0>(V::template shuflo<0xA0>(c));
    vv = V::template shufhi<0xF5>(V::template shuflo<0xF5>(c));
  }

  template <bool Uyvy, bool ToBgra>
  static void From422(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + G <= n; i += G) {
      const v p = V::Order(V::ld(src + 2 * i));
      v o0, o1;
      if constexpr (!ToBgra && V::kByteShuffle) {
        V::template Widen422<Uyvy>(p, o0, o1);
      } else {
        v y, u, vv;
        Unpack422<Uyvy>(p, y, u, vv);
        const v a = V::s16(255);
        if constexpr (ToBgra) {
          v b, g, r;
          Reverse(y, u, vv, b, g, r);
          Join4(b, g, r, a, o0, o1);
        } else {
          Join4(y, u, vv, a, o0, o1);
        }
      }
      V::st(dst + 4 * i, o0);
      V::st(dst + 4 * i + N, o1);
    }
    if (ToBgra) {
      (Uyvy ? klpix::ScalarUyvyToBgra : klpix::ScalarYuyvToBgra)(dst + 4 * i, src + 2 * i, n - i);
    } else {
      (Uyvy ? klpix::ScalarUyvyToYuva : klpix::ScalarYuyvToYuva)(dst + 4 * i, src + 2 * i, n - i);
    }
  }
  static void YuyvToBgra(uint8_t* d, const uint8_t* s, uint32_t n) { From422<false, true>(d, s, n); }
  static void UyvyToBgra(uint8_t* d, const uint8_t* s, uint32_t n) { From422<true, true>(d, s, n); }
  static void YuyvToYuva(uint8_t* d, const uint8_t* s, uint32_t n) { From422<false, false>(d, s, n); }
  static void UyvyToYuva(uint8_t* d, const uint8_t* s, uint32_t n) { From422<true, false>(d, s, n); }

  // Y per pixel, U and V averaged over each pair, packed as 4:2:2.
  template <bool Uyvy>
  static v Pack422(v y, v u, v vv) {
    const v lo16 = V::s32(0xFFFF);
    v us = V::template srli16<1>(V::add16(V::and_(u, lo16), V::template srli32<16>(u)));
    v vs = V::template srli16<1>(V::add16(V::and_(vv, lo16), V::template srli32<16>(vv)));
    v uv = V::or_(us, V::template slli32<16>(vs));  // U0 V0 U1 V1 ... in 16-bit lanes
    return Uyvy ? V::or_(uv, V::template slli16<8>(y)) : V::or_(y, V::template slli16<8>(uv));
  }

  template <bool Uyvy, bool FromBgra>
  static void To422(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint32_t i = 0;
    for (; i + G <= n; i += G) {
      v p0 = V::ld(src + 4 * i), p1 = V::ld(src + 4 * i + N);
      v c0, c1, c2, c3, y, u, vv;
      Split4(p0, p1, c0, c1, c2, c3);
      if constexpr (FromBgra) {
        Forward(c0, c1, c2, y, u, vv);
        y = V::min16(y, V::s16(255));
        u = V::min16(u, V::s16(255));
        vv = V::min16(vv, V::s16(255));
      } else {
        y = c0, u = c1, vv = c2;
      }
      V::st(dst + 2 * i, V::Order(Pack422<Uyvy>(y, u, vv)));
    }
    if (FromBgra) {
      (Uyvy ? klpix::ScalarBgraToUyvy : klpix::ScalarBgraToYuyv)(dst + 2 * i, src + 4 * i, n - i);
    } else {
      (Uyvy ? klpix::ScalarYuvaToUyvy : klpix::ScalarYuvaToYuyv)(dst + 2 * i, src + 4 * i, n - i);
    }
  }
  static void YuvaToYuyv(uint8_t* d, const uint8_t* s, uint32_t n) { To422<false, false>(d, s, n); }
  static void YuvaToUyvy(uint8_t* d, const uint8_t* s, uint32_t n) { To422<true, false>(d, s, n); }
  static void BgraToYuyv(uint8_t* d, const uint8_t* s, uint32_t n) { To422<false, true>(d, s, n); }
  static void BgraToUyvy(uint8_t* d, const uint8_t* s, uint32_t n) { To422<true, true>(d, s, n); }

  // (bottom * (255 - c) + top' * c + 255) >> 8 with c the top alpha and top'
  // the top pixel with 255 in place of its alpha. Sums stay below 65536.
  static v Blend16(v bottom, v top) {
    v c = V::template shufhi<0xFF>(V::template shuflo<0xFF>(top));
    v top2 = V::or_(top, V::s64hi16(255));
    v sum = V::add16(V::mullo(bottom, V::sub16(V::s16(255), c)), V::mullo(top2, c));
    return V::template srli16<8>(V::add16(sum, V::s16(255)));
  }

  template <bool Over>
  static void Blend(uint8_t* dst, const uint8_t* src, uint32_t n) {
    uint32_t i = 0;
    const v z = V::zero();
    for (; i + N / 4 <= n; i += N / 4) {
      v d = V::ld(dst + 4 * i), s = V::ld(src + 4 * i);
      v dl = V::unlo8(d, z), dh = V::unhi8(d, z), sl = V::unlo8(s, z), sh = V::unhi8(s, z);
      v rl = Over ? Blend16(dl, sl) : Blend16(sl, dl);
      v rh = Over ? Blend16(dh, sh) : Blend16(sh, dh);
      V::st(dst + 4 * i, V::packus16(rl, rh));
    }
    (Over ? klpix::ScalarBlendOver : klpix::ScalarBlendUnder)(dst + 4 * i, src + 4 * i, n - i);
  }
  static void BlendOver(uint8_t* d, const uint8_t* s, uint32_t n) { Blend<true>(d, s, n); }
  static void BlendUnder(uint8_t* d, const uint8_t* s, uint32_t n) { Blend<false>(d, s, n); }

  // floor(((b - a) * w + 32768) / 65536) on 16-bit lanes for w in 0..65535:
  // the signed product uses w - 65536 when w >= 32768 (mask all ones), which
  // the term d & mask puts back; the low half's top bit carries the rounding.
  static v LerpStep(v a, v b, v w, v mask) {
    v d = V::sub16(b, a);
    v lo = V::mullo(d, w);
    v hi = V::mulhi(d, w);
    hi = V::add16(hi, V::template srli16<15>(lo));
    hi = V::add16(hi, V::and_(d, mask));
    return V::add16(a, hi);
  }

  static void LerpRows(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint32_t w, size_t bytes) {
    size_t i = 0;
    if (w == 32768) {  // a + floor((b - a + 1) / 2) is the rounding average
      for (; i + N <= bytes; i += N) V::st(dst + i, V::avg8(V::ld(a + i), V::ld(b + i)));
    } else {
      const v wv = V::s16(int(w)), mask = V::s16(w >= 32768 ? -1 : 0), z = V::zero();
      for (; i + N <= bytes; i += N) {
        v x = V::ld(a + i), y = V::ld(b + i);
        v lo = LerpStep(V::unlo8(x, z), V::unlo8(y, z), wv, mask);
        v hi = LerpStep(V::unhi8(x, z), V::unhi8(y, z), wv, mask);
        V::st(dst + i, V::packus16(lo, hi));
      }
    }
    klpix::ScalarLerpRows(dst + i, a + i, b + i, w, bytes - i);
  }

  // 1-2-1 over bytes Step apart, first and last pixel copied. On bytes:
  // with t = floor((l + r) / 2), (l + 2c + r + 2) >> 2 = (t + c + 1) >> 1,
  // and t is the complement of the rounding average of the complements.
  template <int Step>
  static void Prefilter(uint8_t* dst, const uint8_t* src, uint32_t n) {
    if (n < 3) {
      if (n) std::memcpy(dst, src, size_t(n) * Step);
      return;
    }
    const size_t end = size_t(n - 1) * Step;
    std::memcpy(dst, src, Step);
    const v ones = V::s8(-1);
    auto filter = [&](v l, v c, v r) { return V::avg8(V::xor_(V::avg8(V::xor_(l, ones), V::xor_(r, ones)), ones), c); };
    size_t i = Step;
    if constexpr (V::kByteShuffle) {
      // One load a step: the neighbours are the register shifted by Step
      // bytes, taken from the registers before and after it (three loads of
      // unaligned neighbours cross cache lines too often at this width).
      if (i + 3 * N <= end + Step) {
        v c = V::ld(src + i);
        v next = V::ld(src + i + N);
        v seam = V::Seam(c, next);
        V::st(dst + i, filter(V::ld(src + i - Step), c, V::template Right<Step>(c, seam)));
        for (i += N; i + 2 * N <= end + Step; i += N) {
          const v prev = seam;
          c = next;
          next = V::ld(src + i + N);
          seam = V::Seam(c, next);
          V::st(dst + i, filter(V::template Left<Step>(c, prev), c, V::template Right<Step>(c, seam)));
        }
      }
    }
    for (; i + N <= end; i += N) V::st(dst + i, filter(V::ld(src + i - Step), V::ld(src + i), V::ld(src + i + Step)));
    if (i < end && end >= N + Step) {  // the last register again, ending at the last inner byte
      i = end - N;
      V::st(dst + i, filter(V::ld(src + i - Step), V::ld(src + i), V::ld(src + i + Step)));
      i = end;
    }
    for (; i < end; ++i) dst[i] = uint8_t((src[i - Step] + 2 * src[i] + src[i + Step] + 2) >> 2);
    std::memcpy(dst + end, src + end, Step);
  }
  static void Prefilter4(uint8_t* d, const uint8_t* s, uint32_t n) { Prefilter<4>(d, s, n); }
  static void Prefilter1(uint8_t* d, const uint8_t* s, uint32_t n) { Prefilter<1>(d, s, n); }

  // Horizontal pass of 4-byte pixels; V::LoadPairs gathers, for G / 2
  // entries, each entry's pixel and the next one as 16-bit lanes.
  static void Lerp32(uint8_t* dst, const uint8_t* row, const KLSampleEntry* t, uint32_t i0, uint32_t i1) {
    uint32_t i = i0;
    constexpr uint32_t Step = N / 4;  // entries per register of results
    for (; i + Step <= i1; i += Step) {
      v a0, b0, w0, a1, b1, w1;
      V::LoadPairs(row, t + i, a0, b0, w0, a1, b1, w1);
      v r0 = LerpStep(a0, b0, w0, V::template srai16<15>(w0));
      v r1 = LerpStep(a1, b1, w1, V::template srai16<15>(w1));
      V::st(dst + 4 * size_t(i), V::packus16(r0, r1));
    }
    klpix::ScalarLerp32(dst, row, t, i, i1);
  }

  static constexpr klpix::Kernels Table() {
    return klpix::Kernels{
        BgraToYuva, YuvaToBgra, YuvaToBgr3, YuvaToG565, YuvaToG555, BgraToG565, BgraToG555,
        YuyvToBgra, UyvyToBgra, YuyvToYuva, UyvyToYuva, YuvaToYuyv, YuvaToUyvy, BlendOver,
        BlendUnder, BgraToYuyv, BgraToUyvy, LerpRows,   Lerp32,     Prefilter4, Prefilter1,
    };
  }
};

}  // namespace
