// A container parser double whose metadata readiness, error and encoded
// queues the test controls. Queues exist as the real parser makes them: audio
// only when asked for and present, video likewise; both are handed out only
// once the metadata are ready. The encoded audio queue is span-bounded at
// 30 s as in the real parser.
//
// The metadata getters of the real parser wait until the headers are read;
// this double counts (and fails the test on) a call made before that, since
// from Update such a call would stall the script thread.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "runtime/kiv_thread.h"
#include "tests/doubles/double_registry.h"
#include "videoplayer/core/interfaces.h"

namespace doubles {

class DoubleParser : public IVideoContainerParser {
 public:
  DoubleParser(const ParserScript& script, uint32_t trackMask);
  ~DoubleParser() override;

  bool IsMetadataReady() override { return m_ready.load(); }
  const VideoMetadata& GetVideoMetadata() override;
  const AudioMetadata& GetAudioMetadata() override;
  void CloseQueues() override;
  MediaTime GetDuration() override { return m_duration.load(); }
  MediaTime GetDownloadedMediaTime() override { return 0; }
  void Seek(MediaTime time) override;
  EncodedFrameQueue* GetAudioQueue() override;
  EncodedFrameQueue* GetVideoQueue() override;
  int32_t GetError() override { return m_error.load(); }

  // Test side (test thread).
  void SetMetadataReady() { m_ready = true; }
  void SetError(int32_t code) { m_error = code; }
  void SetDuration(MediaTime duration) { m_duration = duration; }
  // Appends a frame unless that queue is missing, full or stopped; never waits.
  bool TryPushVideo(MediaTime timestamp);
  bool TryPushAudio(MediaTime timestamp);
  // Stops both queues, as the reader does at the end of the file.
  void EndInput();
  // On every seek, after the flush, the reader reaches the end again at once.
  void EndInputOnSeek() { m_endInputOnSeek = true; }
  // The queues whether or not the metadata are ready yet.
  EncodedFrameQueue* AudioQueue() { return m_audioQueue ? &*m_audioQueue : nullptr; }
  EncodedFrameQueue* VideoQueue() { return m_videoQueue ? &*m_videoQueue : nullptr; }

  const std::vector<MediaTime>& Seeks() const { return m_seeks; }
  int CloseCount() const { return m_closeCount.load(); }
  int EarlyMetadataCalls() const { return m_earlyMetadataCalls.load(); }

 private:
  void NoteMetadataCall(const char* getter);
  void ReadThread();

  const ParserScript m_script;
  std::atomic<bool> m_ready{false};
  std::atomic<int32_t> m_error{0};
  std::atomic<MediaTime> m_duration{0};  // 0: the file gives none
  std::atomic<int> m_closeCount{0};
  std::atomic<bool> m_closed{false};
  std::atomic<int> m_earlyMetadataCalls{0};
  bool m_endInputOnSeek = false;
  std::vector<MediaTime> m_seeks;
  std::optional<EncodedFrameQueue> m_audioQueue;
  std::optional<EncodedFrameQueue> m_videoQueue;
  KivThread m_thread;  // the reader, when the script asks for one
};

}  // namespace doubles
