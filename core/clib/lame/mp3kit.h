#pragma once
// The MP3 encoding kit as the MP3 encoder drives it, and its implementation on
// LAME. Sample counts count the samples of all channels; samples are
// interleaved floats in [-1, 1). An instance belongs to one thread at a time;
// distinct instances and the kit object itself may be used from any thread.

#include <memory>
#include <string>

struct mp3KitLibraryInfo {
    std::string name;    // the library really used, e.g. "LAME"
    std::string version; // as the library reports it
    std::string build;   // build variant text of the library
};

// One open encoder instance; destroying it closes it.
class mp3KitInstance {
public:
    virtual ~mp3KitInstance() = default;
    // 0 and the samples the first frame needs; anything else is a failure.
    virtual int prepare(unsigned int& samplesRequired) = 0;
    // Consumes samples from the front, never more than the next frame still
    // needs; samplesAvailable becomes the count left unconsumed and
    // samplesRequired what the next frame needs then. Writes at most outCapacity
    // bytes of MP3 frames to out (count in outBytes); what does not fit comes
    // out of the next call. With 0 samples it emits the audio it still holds
    // (the codec is flushed once) and 0 bytes once it holds none. 0 on success.
    virtual int encodeFrame(const float* samples, unsigned int& samplesAvailable, unsigned int& samplesRequired,
                            int outCapacity, unsigned char* out, int& outBytes) = 0;
};

class mp3Kit {
public:
    virtual ~mp3Kit() = default;
    virtual mp3KitLibraryInfo libraryInfo() const = 0;
    // 0 with handle set; any other value is an error code and handle stays null.
    // quality and mode are the endpoint's values, mapped by the kit.
    virtual int open(std::unique_ptr<mp3KitInstance>& handle, int sampleRate, int bitRate, int channels,
                     int quality, int mode) = 0;
};

// The process's kit on LAME: constant bit rate, output at the input rate, no
// Xing/Info frame and no tags. quality 0 keeps LAME's default algorithm, 1 to 9
// choose LAME's quality 1 (best) to 9 (fastest), larger values mean 9. mode 0
// lets LAME choose, 1 stereo, 2 joint stereo, 3 dual channel; a mono stream is
// always mono. Error codes of open: -1 no memory, -2 channels other than 1 or 2,
// -3 LAME refused the settings, -5 a sample rate or bit rate that MP3 frames
// cannot carry exactly (LAME would send another); encodeFrame returns LAME's
// negative codes, and -4 when the output capacity is smaller than the next
// whole frame.
mp3Kit& lameMp3Kit();
