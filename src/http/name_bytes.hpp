#pragma once
// Sixteen bytes of a field name judged at once, where SSE2 is there.
#if defined(__SSE2__)
#include <emmintrin.h>

namespace velder::http::detail {

// One bit per byte of `v`, set where the byte is a letter, a digit or '-':
// the bytes of most field names, all of them token bytes.
inline unsigned usual_name_byte_mask(__m128i v) noexcept {
    // Letters of either case as lower case; bytes above 0x7F stay negative
    // and fall outside both ranges.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i dash = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), dash)));
}

}  // namespace velder::http::detail
#endif
