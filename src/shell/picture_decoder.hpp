#pragma once
// Pictures a page hands over are decoded in a process of their own: this program's file started in
// the decoder's role, with a bound on its address space and on its time, so that no picture (an
// SVG whose filters keep many full-size results, a million nested uses, a GIF frame far larger than
// its screen) can take the program's memory or hold its window. The window's thread starts the
// decoder and takes its answer as it comes, between its other events. A picture over the budget
// is refused; quitting and the kill switch end every decoder under way.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command/run_stop.hpp"
#include "shell/picture_header.hpp"

namespace velmo::shell {

// A picture handed to the shell by a page: 8-bit RGBA, rows without padding.
struct ShellImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0;
};

// What a page may hand over or decode: large enough for any icon or screenshot, small enough that
// a crafted header cannot make the shell allocate gigabytes. The pictures one call names hold at
// most as many pixels together.
inline constexpr uint64_t kMaxPicturePixels = 64ull * 1024 * 1024;
inline constexpr const char* kImageTooLarge = "image too large: {}x{} (at most {} pixels)";
inline constexpr const char* kImageDecode = "failed to decode image: {}";
inline constexpr const char* kPicturesTooLarge = "the pictures one call names hold more than {} pixels in all";
inline constexpr const char* kFormatNotSized = "{} pictures are not decoded here: their size is known only once they are decoded";

// Whether a picture's size is within the pixels a picture may hold, and the refusal.
bool picture_within_bounds(const PictureDims& s);
std::string picture_too_large_text(const PictureDims& s);
// The first size a header declares past the bound (its canvas must hold a pixel; a frame may be
// empty), or nullopt when all are within it.
std::optional<PictureDims> size_past_bounds(const PictureHeader& h);

// The address space a decoder may take beyond what it holds as it starts, and the time it has.
inline constexpr uint64_t kDecoderMemoryMiB = 640;
inline constexpr std::chrono::seconds kDecoderTimeLimit{20};
// Decoders running at once; more calls wait their turn.
inline constexpr size_t kMaxDecoders = 2;

inline constexpr const char* kDecoderOverBudget =
    "the picture could not be decoded within the budget of a picture ({} MiB of memory, {} seconds)";
inline constexpr const char* kDecoderTooSlow = "the picture takes more than {} seconds to decode";
inline constexpr const char* kDecoderFailed = "the picture decoder ended without an answer";
inline constexpr const char* kDecoderNotStarted = "the picture decoder could not be started: {}";

// A decoded picture, or the text of why there is none.
struct DecodeOutcome {
  std::optional<ShellImage> image;
  std::string error;
};
// The outcome of each picture in the order given, or (stopped) the text of the stop that ended the
// decoder (the kill switch, quitting), in which case no outcome is given.
using DecodeDone = std::function<void(std::vector<DecodeOutcome> outcomes, std::optional<std::string> stopped)>;

// Starts decoders from `program` instead of this program's own file (tests, whose own program
// takes no decoder's role); empty: this program's own file again.
void use_picture_decoder_program(std::string program);

// The decoders of one window shell; used on the thread that runs the default main context.
class PictureDecoders {
 public:
  // `stops` ends decoders under way (its token: the kill switch; its quit token: quitting).
  // `time_limit`: how long each decoder may run.
  explicit PictureDecoders(command::RunStopSource& stops, std::chrono::milliseconds time_limit = kDecoderTimeLimit);
  // Ends any decoder still running; their calls are not answered.
  ~PictureDecoders();
  PictureDecoders(const PictureDecoders&) = delete;
  PictureDecoders& operator=(const PictureDecoders&) = delete;

  // Decodes `pictures` (each a file's bytes) in one decoder; `done` is called once, on this
  // thread, never from within this call.
  void decode(std::vector<std::string> pictures, DecodeDone done);
  // The decoders running now (for tests).
  std::vector<pid_t> running() const;

  struct Job;

 private:
  void pump();
  void start(const std::shared_ptr<Job>& job);
  void finish(const std::shared_ptr<Job>& job);
  std::shared_ptr<Job> find(Job* job);

  command::RunStopSource& stops_;
  std::chrono::milliseconds time_limit_;
  std::deque<std::shared_ptr<Job>> waiting_;
  std::vector<std::shared_ptr<Job>> running_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The decoder's role (kPictureDecoderRole): reads the pictures from standard input and writes each
// one's pixels or refusal to standard output (argv: the program, the role, the parent's pid).
int picture_decoder_main(int argc, char** argv);

}  // namespace velmo::shell
