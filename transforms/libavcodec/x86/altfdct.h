/*
 * Pieces shared by the forward DCTs of every register width.
 */

#ifndef AVCODEC_X86_ALTFDCT_H
#define AVCODEC_X86_ALTFDCT_H

#include <stdint.h>

/* Row group (index into the tables) of rows 0..7. */
#define ALT_ROW_GROUPS { 0, 1, 2, 3, 0, 3, 2, 1 }

/*
 * Forward column pass (tangent form, saturating 16-bit steps), for either
 * register width.  V is the vector type, ADDS .. OR its 16-bit operations,
 * X[k] sample row k, F[k] coefficient row k, K1..K4 the column constants and
 * ONE a vector of 1s, which is OR-ed into F2, F6 and p1.
 */
#define FDCT_COLUMNS(V, ADDS, SUBS, MULHI, SLLI, OR, X, F, K1, K2, K3, K4, ONE) do { \
    V s07 = ADDS(X[0], X[7]), d07 = SUBS(X[0], X[7]);                                \
    V s16 = ADDS(X[1], X[6]), d16 = SUBS(X[1], X[6]);                                \
    V s25 = ADDS(X[2], X[5]), d25 = SUBS(X[2], X[5]);                                \
    V s34 = ADDS(X[3], X[4]), d34 = SUBS(X[3], X[4]);                                \
    V w3 = SUBS(s07, s34), w2 = SUBS(s16, s25);                                      \
    V w0 = ADDS(ADDS(s34, s34), w3), w1 = ADDS(ADDS(s25, s25), w2);                  \
    V q, p, p1, q1, g0, g1, g2, g3;                                                  \
    w0  = SLLI(w0, 3);  w1  = SLLI(w1, 3);  w2  = SLLI(w2, 3);  w3 = SLLI(w3, 3);    \
    d07 = SLLI(d07, 3); d34 = SLLI(d34, 3); d16 = SLLI(d16, 4); d25 = SLLI(d25, 4);  \
    F[4] = SUBS(w0, w1);                                                             \
    F[0] = ADDS(ADDS(w1, w1), F[4]);                                                 \
    F[2] = OR(ADDS(w3, MULHI(w2, K2)), ONE);                                         \
    F[6] = OR(SUBS(MULHI(w3, K2), w2), ONE);                                         \
    q  = SUBS(d16, d25);                                                             \
    p  = ADDS(ADDS(d25, d25), q);                                                    \
    p1 = OR(MULHI(p, K4), ONE);                                                      \
    q1 = MULHI(q, K4);                                                               \
    g0 = SUBS(d07, p1);                                                              \
    g1 = ADDS(d07, p1);                                                              \
    g2 = ADDS(d34, q1);                                                              \
    g3 = SUBS(d34, q1);                                                              \
    F[1] = ADDS(g1, MULHI(g2, K1));                                                  \
    F[7] = SUBS(MULHI(g1, K1), g2);                                                  \
    F[3] = SUBS(g0, ADDS(g3, MULHI(g3, K3)));                                        \
    F[5] = ADDS(g3, ADDS(g0, MULHI(g0, K3)));                                        \
} while (0)

#endif /* AVCODEC_X86_ALTFDCT_H */
