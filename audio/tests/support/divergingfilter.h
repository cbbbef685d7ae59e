#pragma once
// The 88200 Hz rows as they were once published: both filters have poles
// outside the unit circle (1.43 and 1.07), and their output grows without
// bound within a few thousand samples, whatever the input. What a test uses to
// see a filter that diverges.

#include "audio/loudness.h"

namespace divergingFilter {
inline const float yuleB[11] = {0.015415414474287f,  -0.07691359399407f, 0.196677418516518f, -0.338855114128061f,
                                0.430094579594561f,  -0.415015413747894f, 0.304942508151101f, -0.166191795926663f,
                                0.063198189938739f,  -0.015003978694525f, 0.001748085184539f};
inline const float yuleA[10] = {-7.19001570087017f, 24.4109412087159f, -51.6306373580801f, 75.3978476863163f,
                                -79.4164552507386f, 61.0373661948115f, -33.7446462547014f, 12.8168791146274f,
                                -3.01332198541437f, 0.223619893831468f};
inline const float butterB[3] = {0.992472550461293f, -1.98494510092258f, 0.992472550461293f};
inline const float butterA[2] = {-1.98488843762334f, 0.979389350028798f};
inline const loudnessFilters::filterPair pair{yuleB, yuleA, butterB, butterA};
} // namespace divergingFilter
