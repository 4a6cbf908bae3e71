// DecodedTrack: which queue the controller plays from and waits for, and
// which error it reports and logs, as the decoder is made, fails at once,
// fails later or is never made.
#include <gtest/gtest.h>

#include "runtime/kiv_memory.h"
#include "tests/controller_test_support.h"
#include "tests/doubles/double_decoders.h"
#include "videoplayer/controller/decoded_track.h"

namespace {

using namespace controllertest;

class DecodedTrackTest : public VideoControllerTest {};

class FakeAudioDecoder : public IAudioDecoder {
 public:
  explicit FakeAudioDecoder(int32_t error) : m_error(error) {}
  PcmQueue* GetFrameQueue() override { return &m_output.Queue(); }
  int32_t GetError() override { return m_error; }
  int32_t m_error;
  doubles::DoubleOutput<PcmFrame> m_output{30};
};

FakeAudioDecoder* NewDecoder(int32_t error) {
  return KivNew<FakeAudioDecoder>("FakeAudioDecoder", __FILE__, __LINE__, error);
}

constexpr int32_t kUnsupported = AudioDecoderErrorUnsupported;

TEST_F(DecodedTrackTest, QueuesAndErrors_AsTheDecoderFares) {
  struct Case {
    const char* name;
    bool made, read;
    int32_t errorAtStart, errorLater;
    bool plays, awaited;  // Frames() and Awaited() give the decoder's queue
    int32_t reported;
  };
  const Case cases[] = {
      {"working", true, true, 0, 0, true, true, 0},
      {"failed when made: counts as absent", true, true, 3, 3, false, false, 3},
      {"failed later: plays on, awaited no more", true, true, 0, 5, true, false, 5},
      {"no decoder for a track read", false, true, 0, 0, false, false, kUnsupported},
      {"no track read", false, false, 0, 0, false, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DecodedTrack<IAudioDecoder> track;
    FakeAudioDecoder* decoder = k.made ? NewDecoder(k.errorAtStart) : nullptr;
    ASSERT_EQ(k.made, decoder != nullptr);
    track.Take(decoder, k.read);
    if (decoder) decoder->m_error = k.errorLater;
    PcmQueue* queue = decoder ? decoder->GetFrameQueue() : nullptr;
    EXPECT_EQ(k.plays ? queue : nullptr, track.Frames());
    EXPECT_EQ(k.awaited ? queue : nullptr, track.Awaited());
    EXPECT_EQ(k.reported, track.GetError(kUnsupported));
    EXPECT_EQ(k.reported != 0, track.TakeUnloggedFailure(track.GetError(kUnsupported)));
    EXPECT_FALSE(track.TakeUnloggedFailure(track.GetError(kUnsupported))) << "logged once";
    track.Destroy();  // the fixture checks that nothing is left
    EXPECT_EQ(nullptr, track.Get());
  }
}

}  // namespace
