/*
 * The macroblock record of the pipelined CABAC slice decoder: what ff_h264_decode_mb_cabac leaves
 * in the parsing slice context about one macroblock and ff_h264_hl_decode_mb reads back from the
 * reconstructing one, for 8-bit 4:2:0 pictures. Slice-level state travels once per slice
 * (ff_h264_engine_clone_slice), not in the record.
 *
 * Every line of a record crosses from the parse side's processor to the reconstruct side's, so a
 * record holds only what its macroblock needs, and the records of a batch follow each other with
 * no gaps, in 32-byte units: the header, then the parts the header names, in this order:
 *
 *   part                                      units   present when
 *   header: position, quantisers, pattern,    1       always
 *     intra fields or motion summary
 *   header: counts of coefficients            1       coefficients, or an intra macroblock
 *                                                     but I_PCM (reconstruction reads them)
 *   list 0 motion vectors (the 16 4x4 ones)   2       inter, not 16x16, list 0 in use
 *   list 1 motion vectors                     2       inter, not 16x16, list 1 in use (B)
 *   intra 4x4/8x8 modes and chroma DC         1       intra 4x4/8x8, or chroma coefficients
 *   Intra16x16 luma DC                        1       Intra16x16 with a coded DC block
 *   each coded luma 4x4 block                 1       its count is not 0 (4x4 transform)
 *   each coded luma 8x8 block                 4       its count is not 0 (8x8 transform)
 *   each chroma 4x4 block with AC             1       its count is not 0
 *
 * A skipped or uncoded 16x16 macroblock is the header's first unit alone (its vector and
 * reference per list are in it), as are most macroblocks of P and B pictures at moderate rates.
 * A coefficient block that is not in the record is clear on both sides: the parser writes only
 * non-zero coefficients into cleared ranges and leaves a count of 0 for a block with none, and the
 * inverse transforms clear whatever they consume.
 */
#ifndef AVCODEC_H264_ENGINE_MBRECORD_H
#define AVCODEC_H264_ENGINE_MBRECORD_H

#include <stddef.h>
#include <stdint.h>

#include "h264dec.h"

/* Records per batch buffer. */
#define MB_BATCH_SIZE 128

#define MB_RECORD_UNIT 32
/* The largest record: the header and every part at its largest (more than any one macroblock
 * can hold: motion and the luma DC exclude each other). */
#define MB_RECORD_MAX_SIZE (MB_RECORD_UNIT * (2 + 4 + 1 + 1 + 16 + 8))
/* A batch buffer holds the largest records of a whole batch. */
#define MB_BATCH_BYTES (MB_BATCH_SIZE * MB_RECORD_MAX_SIZE)

/* MbRecord.parts. */
#define MB_RECORD_COUNTS      0x01  /* the header's second unit: nnz, luma_coded, chroma_coded */
#define MB_RECORD_MOTION0     0x02  /* list 0 motion (16x16 in the header, else also its vectors) */
#define MB_RECORD_MOTION1     0x04  /* list 1 motion */
#define MB_RECORD_PARTITIONED 0x08  /* motion not 16x16: sub-types and references in `part` */
#define MB_RECORD_INTRA       0x10  /* `intra` holds the intra fields */
#define MB_RECORD_MODES       0x20  /* the intra 4x4/8x8 modes (first half of the small unit) */
#define MB_RECORD_CHROMA_DC   0x40  /* the 8 chroma DC values (second half of the small unit) */
#define MB_RECORD_LUMA_DC     0x80  /* the Intra16x16 luma DC unit */
#define MB_RECORD_8x8DCT      0x100 /* luma_coded names 8x8 blocks (bits 0, 4, 8, 12) */

/* Entries of the count cache reconstruction reads: the macroblock's 16 luma blocks (row by
 * row), the 2x2 Cb and Cr blocks (two rows each) and the luma, Cb and Cr DC flags. */
#define MB_RECORD_NNZ_LUMA     16
#define MB_RECORD_NNZ_CHROMA   8
#define MB_RECORD_NNZ_DC       3

/* The header of a record: its first unit always, the second (from nnz) with MB_RECORD_COUNTS. */
typedef struct MbRecord {
    int32_t mb_xy;                  /* table index, mb_x + mb_y * mb_stride */
    int16_t mb_x, mb_y;             /* position; mb_y in frame rows (fields: even top, odd bottom;
                                     * MBAFF: even top and odd bottom macroblock of a pair) */
    uint16_t parts;                 /* MB_RECORD_* */
    uint8_t units;                  /* the whole record, header included, in MB_RECORD_UNIT */
    uint8_t cbp;                    /* coded block pattern: the luma and chroma bits, all that
                                     * 4:2:0 reconstruction reads; 0 for a skipped macroblock */
    int8_t qscale;                  /* luma quantiser */
    int8_t chroma_qp[2];            /* Cb and Cr quantisers */
    int8_t mb_field_decoding_flag;  /* coded as a field macroblock (always 1 in a field); mb_mbaff
                                     * does not travel: only the loop filter reads it, and it is
                                     * off for pipelined slices */
    union {
        struct {                    /* with MB_RECORD_INTRA */
            const uint8_t *intra_pcm_ptr;  /* I_PCM samples, inside the slice's unescaped data */
            uint16_t topleft_samples_available;  /* availability bits for 8x8 and 4x4 intra */
            uint16_t topright_samples_available;
            int8_t chroma_pred_mode;
            int8_t intra16x16_pred_mode;
        } intra;
        struct {                    /* 16x16 motion: scan8[0]'s entries, all that is read of it */
            int16_t mv[2][2];
            int8_t ref[2];
        } whole;
        struct {                    /* with MB_RECORD_PARTITIONED */
            uint16_t sub_mb_type[4];
            int8_t ref[2][4];       /* per list, the reference of each 8x8 quarter */
        } part;
    } u;
    uint8_t nnz[MB_RECORD_NNZ_LUMA + MB_RECORD_NNZ_CHROMA + MB_RECORD_NNZ_DC];  /* counts */
    uint8_t chroma_coded;           /* chroma blocks with AC in the record: Cb bits 0-3, Cr 4-7 */
    uint16_t luma_coded;            /* luma blocks in the record, bit i for block i (scan8 order) */
} MbRecord;

/* Where the three coefficient ranges of an 8-bit 4:2:0 macroblock sit in H264SliceContext.mb. */
#define MB_RECORD_CB_OFFSET (16 * 16)
#define MB_RECORD_CR_OFFSET (16 * 16 * 2)

/* Copies the parsed macroblock of type `mb_type` (its entry of the picture's mb_type table) out of
 * `sl` into a record at `rec` (at most MB_RECORD_MAX_SIZE bytes), then clears the coefficients it
 * took: the inverse transforms, which would clear them, run on the other context. Returns where
 * the next record of the batch starts. */
MbRecord *ff_h264_engine_save_mb_record(H264SliceContext *sl, MbRecord *rec, int mb_type);

/* Copies the record at `rec` into the reconstructing context `sl`; returns `sl`. The coefficient
 * ranges it does not write must be clear in `sl`, as they are after every ff_h264_hl_decode_mb
 * and in a new context. */
H264SliceContext *ff_h264_engine_restore_mb_record(H264SliceContext *sl, const MbRecord *rec);

/* The record after `rec` in its batch. */
static av_always_inline const MbRecord *ff_h264_engine_next_mb_record(const MbRecord *rec)
{
    return (const MbRecord *)((const uint8_t *)rec + rec->units * MB_RECORD_UNIT);
}

/* Gives `dst` the slice-level state of `src` that reconstruction reads (once per slice, while no
 * job runs). The weight tables are copied only when the slice uses weights. */
void ff_h264_engine_clone_slice(H264SliceContext *dst, const H264SliceContext *src);

#endif /* AVCODEC_H264_ENGINE_MBRECORD_H */
