#pragma once
// What the tests set in the stand-ins of the outside MPEG filter files
// "spindle" (the video and audio decoders) and "gantry" (the MPEG
// splitter), through the files' entry kvHeronStandinSet.
namespace heronstandin {
enum Flags {
  VideoDecoder = 1,    // "spindle" makes the video decoder
  AudioDecoder = 2,    // "spindle" makes the audio decoder
  Splitter = 4,        // "gantry" makes the splitter
  SplitterLpcm = 8,    // the splitter's sound pin is "LPCM", not "Audio"
  SettingsThrow = 16,  // the video decoder's settings method throws
};
} // namespace heronstandin
