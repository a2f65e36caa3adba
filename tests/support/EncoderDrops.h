#pragma once

// The frames an obs_x264 encoder dropped in its current or last run (from
// the start of its first output to the stop of its last): they came while it
// was still busy with earlier ones (a busy machine), so no output got them.

#include <obs.h>

inline int encoderDroppedFrames(obs_encoder_t *encoder)
{
    calldata_t cd = {};
    calldata_set_ptr(&cd, "encoder", encoder);
    proc_handler_call(obs_get_proc_handler(), "obs_x264_dropped_frames", &cd);
    const int frames = int(calldata_int(&cd, "frames"));
    calldata_free(&cd);
    return frames;
}
