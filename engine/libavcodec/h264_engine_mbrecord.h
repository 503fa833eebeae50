/*
 * The macroblock record of the pipelined CABAC slice decoder: what ff_h264_decode_mb_cabac leaves
 * in the parsing slice context about one macroblock and ff_h264_hl_decode_mb reads back from the
 * reconstructing one, for 8-bit 4:2:0 pictures. Slice-level state travels once per slice
 * (ff_h264_engine_clone_slice), not in the record.
 */
#ifndef AVCODEC_H264_ENGINE_MBRECORD_H
#define AVCODEC_H264_ENGINE_MBRECORD_H

#include <stdint.h>

#include "h264dec.h"

/* Records per batch buffer. */
#define MB_BATCH_SIZE 128

/* Which parts of a record were saved (MbRecord.saved): the 8x8 luma blocks with coefficients
 * (bits 0 to 3, as in the coded block pattern), both chroma blocks, the Intra16x16 luma DC, the
 * motion of one or both lists and the intra 4x4/8x8 prediction modes. */
#define MB_RECORD_LUMA8x8(i)   (1 << (i))
#define MB_RECORD_LUMA_ALL     0x0F
#define MB_RECORD_CHROMA       0x10
#define MB_RECORD_LUMA_DC      0x20
#define MB_RECORD_MOTION0      0x40
#define MB_RECORD_MOTION1      0x80
#define MB_RECORD_INTRA4x4     0x100

/* Entries of the count cache reconstruction reads besides the macroblock's own 4x4 luma blocks:
 * the 2x2 Cb and Cr blocks (two rows each) and the three DC flags. */
#define MB_RECORD_NNZ_LUMA     16
#define MB_RECORD_NNZ_CHROMA   8
#define MB_RECORD_NNZ_DC       3

/*
 * A record is written by the parse side and read by the reconstruct side on another core, so it
 * is kept to the cache lines a macroblock needs: the first line holds what every macroblock
 * carries; the second the motion indices and sub-macroblock types or the intra modes; then one
 * line per list of motion vectors and the coefficient ranges, each written only when `saved`
 * names it. The caches travel as the macroblock's own entries (scan8 rows 1 to 4, columns 4 to 7,
 * row by row), which is all that reconstruction reads of them.
 */
typedef struct MbRecord {
    /* Every macroblock (one cache line). */
    const uint8_t *intra_pcm_ptr;   /* I_PCM samples, inside the slice's unescaped data */
    int mb_xy;                      /* table index, mb_x + mb_y * mb_stride */
    int16_t mb_x, mb_y;             /* position; mb_y in frame rows (fields: even top, odd bottom;
                                     * MBAFF: even top and odd bottom macroblock of a pair) */
    uint16_t saved;                 /* MB_RECORD_* bits: the parts below that hold this macroblock */
    uint16_t cbp;                   /* coded block pattern */
    uint16_t topleft_samples_available;  /* availability bits for 8x8 and 4x4 intra */
    uint16_t topright_samples_available;
    int8_t qscale;                  /* luma quantiser */
    int8_t chroma_qp[2];            /* Cb and Cr quantisers */
    int8_t chroma_pred_mode;        /* intra chroma prediction mode */
    int8_t intra16x16_pred_mode;    /* intra 16x16 prediction mode */
    int8_t mb_field_decoding_flag;  /* coded as a field macroblock (always 1 in a field) */
    int8_t mb_mbaff;                /* MBAFF frame and field macroblock */
    uint8_t nnz[MB_RECORD_NNZ_LUMA + MB_RECORD_NNZ_CHROMA + MB_RECORD_NNZ_DC];  /* counts */

    /* With motion: the sub-macroblock types and reference indices; with MB_RECORD_INTRA4x4 the
     * intra 4x4/8x8 modes. */
    DECLARE_ALIGNED(64, uint16_t, sub_mb_type)[4];
    int8_t ref_cache[2][16];
    int8_t intra4x4_pred_mode_cache[16];

    /* Motion vectors: list 0 with MB_RECORD_MOTION0, list 1 with MB_RECORD_MOTION1. */
    DECLARE_ALIGNED(64, int16_t, mv_cache)[2][16][2];

    /* With MB_RECORD_LUMA_DC. */
    DECLARE_ALIGNED(64, int16_t, mb_luma_dc)[16];  /* Intra16x16 luma DC coefficients */
    /* Coefficients: 16 luma 4x4 blocks (or 4 8x8 blocks), one 8x8 block per MB_RECORD_LUMA8x8
     * bit; 4 Cb and 4 Cr 4x4 blocks with MB_RECORD_CHROMA. */
    DECLARE_ALIGNED(64, int16_t, luma)[256];
    DECLARE_ALIGNED(64, int16_t, cb)[64];
    DECLARE_ALIGNED(64, int16_t, cr)[64];
} MbRecord;

/* Where the three coefficient ranges of an 8-bit 4:2:0 macroblock sit in H264SliceContext.mb. */
#define MB_RECORD_CB_OFFSET (16 * 16)
#define MB_RECORD_CR_OFFSET (16 * 16 * 2)

/* Copies the parsed macroblock of type `mb_type` (its entry of the picture's mb_type table) out of
 * `sl` into `rec`, then clears the coefficients it took. The parser writes the non-zero
 * coefficients of the blocks the coded block pattern names (and the luma DC of Intra16x16) into
 * cleared ranges; the inverse transforms, which would clear them again, run on the other context.
 * Skipped and I_PCM macroblocks carry none. */
void ff_h264_engine_save_mb_record(H264SliceContext *sl, MbRecord *rec, int mb_type);

/* Copies the saved parts of `rec` into the reconstructing context `sl`; returns `sl`. The
 * coefficient ranges it does not write must be clear in `sl`, as they are after every
 * ff_h264_hl_decode_mb (the inverse transforms clear what they consume) and in a new context. */
H264SliceContext *ff_h264_engine_restore_mb_record(H264SliceContext *sl, const MbRecord *rec);

/* Gives `dst` the slice-level state of `src` that reconstruction reads (once per slice, while no
 * job runs). The weight tables are copied only when the slice uses weights. */
void ff_h264_engine_clone_slice(H264SliceContext *dst, const H264SliceContext *src);

#endif /* AVCODEC_H264_ENGINE_MBRECORD_H */
