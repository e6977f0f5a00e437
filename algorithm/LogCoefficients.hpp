#pragma once
// The constants of the classic fdlibm logarithm, shared by the portable
// scalar log (PortableMath) and the vector log of the distance kernels
// (JensenShannon): ln 2 split so that k ln2Hi is exact for every exponent k,
// and the minimax coefficients of R(s^2) in
// log(1 + f) = 2s + s R(s^2), s = f / (2 + f).
namespace veltra::algorithm::logcoefficients {

inline constexpr double kLn2Hi = 6.93147180369123816490e-01; // ln 2 with its low 32 bits zero
inline constexpr double kLn2Lo = 1.90821492927058770002e-10; // ln 2 - kLn2Hi
inline constexpr double kLg1 = 6.666666666666735130e-01;
inline constexpr double kLg2 = 3.999999999940941908e-01;
inline constexpr double kLg3 = 2.857142874366239149e-01;
inline constexpr double kLg4 = 2.222219843214978396e-01;
inline constexpr double kLg5 = 1.818357216161805012e-01;
inline constexpr double kLg6 = 1.531383769920937332e-01;
inline constexpr double kLg7 = 1.479819860511658591e-01;

} // namespace veltra::algorithm::logcoefficients
