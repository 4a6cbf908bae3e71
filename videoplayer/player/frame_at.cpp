#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "videoplayer/player/frame_at.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "vell/binding.h"
#include "videoplayer/player/module_classes.h"

#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "videoplayer/core/factories.h"

namespace {

// The pictures converted before the target: a frame spacing longer than this
// (4 pictures a second) makes the first attempt find no picture at or before
// the target, and the second converts every picture from the key frame on.
constexpr MediaTime kShowingWindow = 250 * kNanosecondsPerMillisecond;

bool CopyPicture(const VideoFrame& frame, StillPicture* out) {
  const size_t bytes = size_t(frame.width) * frame.height * 4;
  auto* pixels = static_cast<uint8_t*>(KIVMallocWithTracking(bytes ? bytes : 1, "frame_at/picture", "frame_at", __LINE__));
  if (!pixels) return false;
  if (bytes) std::memcpy(pixels, frame.pixels, bytes);
  FreePicture(out);
  *out = {frame.width, frame.height, frame.timestamp, pixels};
  return true;
}

// The parser and the decoder of one attempt, torn down in the controller's
// order: the decoded queue, then the parser's queues, the decoder, the parser.
class StillDecode {
 public:
  explicit StillDecode(IKivStream& stream)
      : m_parser(CreateVideoContainerParser(stream, kTrackMaskVideo, 0, false)) {}
  ~StillDecode() {
    if (m_decoder) m_decoder->GetFrameQueue()->Stop();
    if (m_parser) m_parser->CloseQueues();
    KivDelete(m_decoder);
    KivDelete(m_parser);
  }
  StillDecode(const StillDecode&) = delete;
  StillDecode& operator=(const StillDecode&) = delete;

  // Positioned for `time`; pictures before `from` are decoded but not
  // delivered.
  bool Start(MediaTime time, MediaTime from, const char** why) {
    if (!m_parser) return Fail(why, "no memory for the file's parser");
    // Before the decoder exists: it then never sees a picture from before.
    if (from) m_parser->SeekShowingFrom(time, from);
    // Waits for the headers; the records are whole once it returns (the
    // ready flag may follow a moment later), unless the open failed.
    const VideoMetadata& video = m_parser->GetVideoMetadata();
    if (m_parser->GetError() == ParserErrorInvalidStream) return Fail(why, ParserErrorText(ParserErrorInvalidStream));
    EncodedFrameQueue* queue = m_parser->GetVideoQueue();
    if (!queue) return Fail(why, "the file has no video track");
    m_decoder = CreateVideoDecoder(video, *queue);
    if (!m_decoder) return Fail(why, VideoDecoderErrorText(VideoDecoderErrorUnsupported));
    m_decoder->SetSkipThreshold(0);
    return true;
  }

  // 1: found; 0: no picture at or before `time` came (`first` may hold the
  // first after it); -1: failed.
  int Find(MediaTime time, StillPicture* out, StillPicture* first, const char** why) {
    bool found = false;
    while (PictureQueue::Handle picture = m_decoder->GetFrameQueue()->Pop()) {
      if (picture->timestamp > time) {
        if (!found && !CopyPicture(*picture.Get(), first)) return Fail(why, "no memory for the picture"), -1;
        break;
      }
      if (!CopyPicture(*picture.Get(), out)) return Fail(why, "no memory for the picture"), -1;
      found = true;
    }
    if (found) return 1;
    if (int32_t error = m_parser->GetError()) return Fail(why, ParserErrorText(error)), -1;
    if (int32_t error = m_decoder->GetError()) return Fail(why, VideoDecoderErrorText(error)), -1;
    return 0;
  }

 private:
  static bool Fail(const char** why, const char* text) {
    *why = text;
    return false;
  }

  IVideoContainerParser* m_parser;
  IVideoDecoder* m_decoder = nullptr;
};

}  // namespace

void FreePicture(StillPicture* picture) {
  if (picture->pixels) KIVFreeWithTracking(picture->pixels);
  *picture = StillPicture();
}

bool PictureAt(IKivStream& stream, MediaTime time, StillPicture* out, const char** why) {
  const int32_t start = stream.Tell();
  StillPicture first;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt reads the file again from where it started.
    if (attempt == 1 && stream.Seek(start, 0) < 0) break;
    const MediaTime from = attempt == 0 && time > kShowingWindow ? time - kShowingWindow + 1 : 0;
    StillDecode decode(stream);
    if (!decode.Start(time, from, why)) return false;
    const int found = decode.Find(time, out, &first, why);
    if (found < 0) {
      FreePicture(&first);
      return false;
    }
    if (found == 1) {
      FreePicture(&first);
      return true;
    }
    if (from == 0) break;  // nothing before the target in the whole file
  }
  // The target lies before the first picture: that is the one shown.
  if (first.pixels) {
    *out = std::exchange(first, StillPicture());
    return true;
  }
  *why = "the file has no picture";
  return false;
}

bool ScalePicture(const StillPicture& in, uint32_t width, uint32_t height, StillPicture* out) {
  const size_t bytes = size_t(width) * height * 4;
  auto* pixels = static_cast<uint8_t*>(KIVMallocWithTracking(bytes ? bytes : 1, "frame_at/picture", "frame_at", __LINE__));
  if (!pixels) return false;
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t y0 = uint32_t(uint64_t(y) * in.height / height);
    uint32_t y1 = uint32_t((uint64_t(y) + 1) * in.height / height);
    if (y1 <= y0) y1 = y0 + 1;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t x0 = uint32_t(uint64_t(x) * in.width / width);
      uint32_t x1 = uint32_t((uint64_t(x) + 1) * in.width / width);
      if (x1 <= x0) x1 = x0 + 1;
      uint64_t sum[4] = {0, 0, 0, 0};
      for (uint32_t sy = y0; sy < y1; ++sy) {
        const uint8_t* row = in.pixels + (size_t(sy) * in.width + x0) * 4;
        for (uint32_t sx = x0; sx < x1; ++sx, row += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += row[c];
        }
      }
      const uint64_t count = uint64_t(y1 - y0) * (x1 - x0);
      uint8_t* to = pixels + (size_t(y) * width + x) * 4;
      for (int c = 0; c < 4; ++c) to[c] = uint8_t((sum[c] + count / 2) / count);
    }
  }
  *out = {width, height, in.timestamp, pixels};
  return true;
}

// _videoplayer.frame_at(stream, time, width=0, height=0) -> (width, height, bytes)
PyObject* FrameAtFunction(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCount(args, 4, 2)) return nullptr;
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  IVellStream* stream = nullptr;
  uint64_t time = 0;
  uint32_t width = 0, height = 0;
  constexpr std::false_type kChecked{};
  if (!VellExtractInterface(PyTuple_GET_ITEM(args, 0), &stream, 0)) return nullptr;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), &time, 1, kChecked)) return nullptr;
  if (given > 2 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 2), &width, 2, kChecked)) return nullptr;
  if (given > 3 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 3), &height, 3, kChecked)) return nullptr;
  if (!stream) {
    PyErr_SetString(PyExc_ValueError, "need a valid stream");
    return nullptr;
  }
  if ((width == 0) != (height == 0) || width > kLargestScaledSide || height > kLargestScaledSide) {
    PyErr_Format(PyExc_ValueError, "the size must be two sides from 1 to %u, or none", kLargestScaledSide);
    return nullptr;
  }
  stream->AddRef();
  StillPicture picture, scaled;
  const char* why = nullptr;
  bool ok;
  Py_BEGIN_ALLOW_THREADS
  ok = PictureAt(*stream->GetKivStream(), time, &picture, &why);
  if (ok && width && !ScalePicture(picture, width, height, &scaled)) {
    ok = false;
    why = "no memory for the scaled picture";
  }
  Py_END_ALLOW_THREADS
  stream->Release();
  const StillPicture& result = width ? scaled : picture;
  PyObject* answer = nullptr;
  if (!ok) {
    PyErr_SetString(VideoPlayerErrorType(), why ? why : "unexpected error");
  } else {
    answer = Py_BuildValue("(IIy#)", result.width, result.height, reinterpret_cast<const char*>(result.pixels),
                           Py_ssize_t(size_t(result.width) * result.height * 4));
  }
  FreePicture(&picture);
  FreePicture(&scaled);
  return answer;
}
