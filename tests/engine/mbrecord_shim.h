/* C checks of the pipelined decoder's macroblock record and slice clone, on slice contexts made
 * up here (libavcodec's internal headers are C only). */
#ifndef VANTREL_TESTS_ENGINE_MBRECORD_SHIM_H
#define VANTREL_TESTS_ENGINE_MBRECORD_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs every check; 0 when all hold, else -1 with *failed naming the first that did not. */
int vt_mbrecord_checks(const char **failed);

#ifdef __cplusplus
}
#endif

#endif
