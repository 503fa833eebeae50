// Picture conversion kernels: processor probes, copies, vertical blend, YUY2
// packing, half-size copies and the RGB converters.
#pragma once

#include "conversion/blend.h"
#include "conversion/copy.h"
#include "conversion/cpu_probe.h"
#include "conversion/i420_rgb.h"
#include "conversion/rgb_tables.h"
#include "conversion/variant_choice.h"
#include "conversion/yuy2_pack.h"
#include "conversion/yuy2_rgb.h"
