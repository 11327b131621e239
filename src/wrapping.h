// Arithmetic modulo 2^N where the record's and the driver's fields wrap by
// design: built with the integer-overflow sanitizer (Android.bp), every other
// wrap stops the process.
#pragma once

namespace norwix {

template <typename T> T wrapping_sub(T a, T b)
{
    T r;
    __builtin_sub_overflow(a, b, &r);
    return r;
}
template <typename T> T wrapping_mul(T a, T b)
{
    T r;
    __builtin_mul_overflow(a, b, &r);
    return r;
}

} // namespace norwix
