#pragma once
// The sound encoder that the MPEG audio encoder filter drives, one call per
// entry of the encoder library it stands for: MPEG-1 Layer II through the
// MPEG audio encoder (libtwolame) or Layer I through our own encoder
// (klmplayer1.h), set up from the 36-byte audio settings record and
// writing the elementary stream to a bitstream.
#include "klmpbitstream.h"

#include <cstddef>
#include <cstdint>

namespace klmpaenc {

constexpr int kAudioSettingsSize = 36;

// What a library asks its host for by name; see klmpvframes.h.
using ResourceLookup = void* (*)(const char* name);

struct SoundEncoder;

// Frees an encoder (null: nothing).
void FreeSoundEncoder(SoundEncoder* encoder);
// Fills the record with the defaults of an MPEG type (0 MPEG-1, 1 VCD,
// 2 MPEG-2, 3 SVCD, 4 DVD; any other type gets those of MPEG-1). 0.
int AudioDefaultSettings(uint8_t* record, int32_t type);
// A new encoder for the record (its mode, layer, bit-rate index and CRC)
// at a sample rate, taking PCM of inputChannels channels; null, after the
// reason went to the lookup's error printer, when the record or the rate
// cannot be encoded (Layer II refuses the rates its table forbids for the
// mode's channels; Layer I a rate whose frames cannot hold the mode's bit
// allocation).
SoundEncoder* CreateSoundEncoder(ResourceLookup lookup, const uint8_t* record, int argument, int option,
                                 int sampleRate, int inputChannels);
// Starts the stream into out; 0 on success.
int StartSoundEncoder(SoundEncoder* encoder, klmpstream::Bitstream* out);
// Encodes whole sample frames of 16-bit interleaved PCM; 0 on success.
int EncodeSound(SoundEncoder* encoder, const void* pcm, size_t bytes);
// Ends the stream: the last frame is written unless aborting. 0 on success.
int StopSoundEncoder(SoundEncoder* encoder, int abort);

// The bit rate of an index in a layer's table (kbit/s), 0 for none.
int LayerKbps(int32_t layer, int32_t index);

} // namespace klmpaenc
