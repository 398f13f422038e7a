// Frame-rate conversion by blending. Source frames wait in a queue with their
// start times; output window [I, I + P) is produced once a source frame at or
// after its end has arrived. Each queued frame before the window's end gets
// the weight (1 - |t - I| / P)^4.5; those of at least 0.02 are blended with
// their weights normalised to powers summing to about 2^22.
#include "frontend/blend.h"

#include <tarnwick/capture.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <vector>

#include "capture/writer/log_level.h"
#include "frontend/interpolate.h"
#include "frontend/settings.h"
#include "pixel/rgbtorgb.h"

BlendFrameSink BlendOutputSink = &KivVideoLoggingVideoPtr;

namespace {

constexpr double kMinWeight = 0.02;
constexpr double kFullPower = 4194304.0;  // 2^22

struct QueuedFrame {
  FrameToInterpolate frame;
  double time;
};

std::deque<QueuedFrame> frame_queue;
double P = 0;  // output frame period, seconds
double I = 0;  // start of the next output window, seconds

// The newest frame dropped from the queue. It can be the source frame nearest
// to a window that receives no frame, so it is kept until a newer one is dropped.
FrameToInterpolate last_dropped;
double last_dropped_time = 0;
bool have_last_dropped = false;

uint64_t frames_received = 0;  // source frames taken since BlendBegin
uint64_t windows_sent = 0;     // output frames sent since BlendBegin

std::vector<double> weights;            // weights of the current window, queue order
std::vector<unsigned char> work_frame;  // blended frame before reduction to 15/16 bits

void Sample(const FrameToInterpolate& frame, double t, double nw, int32_t power) {
  if (LogVerbose())
    std::fprintf(stderr, "%12.4g: Sampling frame at %12.4g for power %g (%d)\n", I, t, nw, power);
  InterpolateFrames(frame, power);
}

// A window that no frame reaches with weight 0.02 would come out black, which
// shows as a black flash in the recording. It shows the source frame nearest
// to the window start instead (the older one on a tie), at full power.
void SampleNearest() {
  const FrameToInterpolate* best = nullptr;
  double best_t = 0, best_d = 0;
  if (have_last_dropped) {
    best = &last_dropped;
    best_t = last_dropped_time;
    best_d = std::fabs(best_t - I);
  }
  for (const QueuedFrame& q : frame_queue) {
    const double d = std::fabs(q.time - I);
    if (!best || d < best_d) {
      best = &q.frame;
      best_t = q.time;
      best_d = d;
    }
  }
  if (best) Sample(*best, best_t, 1.0, static_cast<int32_t>(kFullPower));
}

// Sends the blended frame with a bpp code that describes its bytes: 15 and
// 16 bits are honoured by reducing the 3- or 4-byte frame (dithered); for any
// other output code the frame goes out in the layout built, 24 or 32.
void SendBlendedFrame() {
  const unsigned c = BlendBytesPerPixel();
  if (OUT_BPP != 15 && OUT_BPP != 16) {
    BlendOutputSink(ProduceBlendedFrame(), WIDTH, HEIGHT, fps_fixed, c == 4 ? 32 : 24);
    return;
  }
  const size_t n = size_t(WIDTH) * HEIGHT;
  work_frame.resize(n * c);
  EmitBlendedFrame(work_frame.data());
  auto* out = static_cast<unsigned char*>(std::calloc(n ? n * 2 : 1, 1));
  if (!out) throw std::bad_alloc();
  const uint32_t count = static_cast<uint32_t>(n);
  if (n) {
    if (OUT_BPP == 16) {
      if (c == 4)
        Convert32To16Frame(work_frame.data(), out, count, WIDTH);
      else
        Convert24To16Frame(work_frame.data(), out, count, WIDTH);
    } else {
      if (c == 4)
        Convert32To15Frame(work_frame.data(), out, count, WIDTH);
      else
        Convert24To15Frame(work_frame.data(), out, count, WIDTH);
    }
  }
  BlendOutputSink(out, WIDTH, HEIGHT, fps_fixed, OUT_BPP);
}

}  // namespace

void BlendBegin() {
  P = static_cast<double>(static_cast<long double>(FPSNEWLO) / static_cast<long double>(FPSNEWHI));
  I = 0;
  frames_received = 0;
  windows_sent = 0;
  frame_queue.clear();
  last_dropped = FrameToInterpolate();
  have_last_dropped = false;
}

namespace {

// Produces the output window [I, I + P) from the queued frames and sends it.
void ProduceWindow() {
  const double E = static_cast<double>(static_cast<long double>(I) + P);
  ClearFrameBuffer();

  weights.clear();
  double S = 0;
  for (const QueuedFrame& q : frame_queue) {
    if (!(q.time < E)) break;
    // A frame a whole period or more away weighs nothing (rather than
    // raising a negative number to 4.5).
    const long double base = 1.0L - std::fabs(static_cast<long double>(q.time) - I) / P;
    const double w = base > 0 ? std::pow(static_cast<double>(base), 4.5) : 0.0;
    weights.push_back(w);
    if (w >= kMinWeight) S += w;
  }

  bool sampled = false;
  const double inv_s = S > 0 ? 1.0 / S : 0.0;
  for (size_t k = 0; k < weights.size(); ++k) {
    if (weights[k] < kMinWeight) continue;
    const double nw = weights[k] * inv_s;
    const auto power = static_cast<int32_t>(nw * kFullPower + 0.5);
    Sample(frame_queue[k].frame, frame_queue[k].time, nw, power);
    sampled = true;
  }
  if (weights.empty() && LogVerbose())
    std::fprintf(stderr, "%12.4g: Sampling nothing? From buffer size=%u\n", I,
                 static_cast<unsigned>(frame_queue.size()));
  if (!sampled) SampleNearest();

  while (!frame_queue.empty() && frame_queue.front().time <= I) {
    last_dropped = std::move(frame_queue.front().frame);
    last_dropped_time = frame_queue.front().time;
    have_last_dropped = true;
    frame_queue.pop_front();
  }
  I = E;
  SendBlendedFrame();
  ++windows_sent;
}

}  // namespace

uint64_t BlendOutputFrames(uint64_t n, uint64_t fpshi, uint64_t fpslo, uint64_t newhi,
                           uint64_t newlo) {
  if (fpshi == 0 || newlo == 0) return 0;
  // round(n * newhi * fpslo / (newlo * fpshi)), halves up, exactly while the
  // products fit in 128 bits (any fraction of 32-bit terms), else in long double.
  using u128 = unsigned __int128;
  u128 num, den, twice_num, rounded;
  if (!__builtin_mul_overflow(u128(n) * newhi, u128(fpslo), &num) &&
      !__builtin_mul_overflow(u128(newlo), u128(fpshi), &den) &&
      !__builtin_mul_overflow(num, u128(2), &twice_num) &&
      !__builtin_add_overflow(twice_num, den, &rounded) && den < (u128(1) << 126)) {
    const u128 r = rounded / (2 * den);
    return r > UINT64_MAX ? UINT64_MAX : uint64_t(r);
  }
  const long double x = static_cast<long double>(n) * newhi / newlo * fpslo / fpshi;
  return x >= 1.8e19L ? UINT64_MAX : uint64_t(std::floor(x + 0.5L));
}

void BlendSourceFrame(unsigned char* frame, double when) {
  frame_queue.push_back({FrameToInterpolate(frame), when});
  ++frames_received;
  // Produce a window only when the input read so far covers all of it.
  while (!frame_queue.empty() &&
         frame_queue.back().time >= static_cast<double>(static_cast<long double>(I) + P)) {
    ProduceWindow();
  }
}

void BlendEnd() {
  // The input covers frames_received source periods; the windows it still
  // covers (so many that the output lasts as long as the input, rounded) are
  // made from the frames that are left, and the rest is released.
  const uint64_t total = BlendOutputFrames(frames_received, FPSHI, FPSLO, FPSNEWHI, FPSNEWLO);
  while (windows_sent < total && (!frame_queue.empty() || have_last_dropped)) ProduceWindow();
  frame_queue.clear();
  last_dropped = FrameToInterpolate();
  have_last_dropped = false;
}
