// PictureChoice decides, once per engine frame, which picture of the
// picture queue is current: it drops the pictures that are no longer due,
// so that the front of the queue is the picture to show until the next
// frame, and counts what became of each picture (shown, shown late, passed
// over) and how far each new front lay from the sound heard with it. It
// also holds the one picture shown after playback ends: the file's last
// picture, after a seek to the end.
//
// Script thread only (the controller's); takes no lock of its own. The
// queue's producer (the convert thread) may push, and after a seek flush,
// while Choose runs: every read and the pop never wait, and each takes the
// queue's lock for its own duration.
#pragma once

#include <cstdint>

#include "videoplayer/core/interfaces.h"
#include "videoplayer/core/media_time.h"

// What became of one playback's pictures on the script thread's side; the
// decoder's own drops are VideoDecoder's to count. Also summed into the engine
// statistics of picture_statistics.h for every player.
struct ControllerPictureCounts {
  uint64_t shown = 0;                // reached the front at the end of an Update
  uint64_t droppedByController = 0;  // popped before any Update ended with them in front
  uint64_t shownLate = 0;            // first in front more than kShownLateNs after their time
  // The largest distance between a picture's time and the sink's clock when
  // it first came to the front in PLAYING, while the sink's audio played;
  // soundGapMeasured is false until a picture was measured so.
  MediaTime largestSoundGap = 0;
  bool soundGapMeasured = false;
  // The same picture against the sound the device was playing when it came
  // up: the device's played counter mapped to the timestamps of the frames
  // the audio decoder delivered (so a loop pass whose sound ran longer than
  // its pictures shows here, where the clock, which the pictures follow,
  // would not). Picture minus sound, of the last picture measured; the
  // largest gap takes it, when there is one, instead of the clock's.
  int64_t soundOffset = 0;
  bool soundOffsetMeasured = false;
};

// The sound a new front picture is measured against: the sink playing it,
// the audio decoder that delivered it and the queue between them (null when
// the decoder does not work). All borrowed.
struct SoundSource {
  IAudioSink* sink = nullptr;
  IAudioDecoder* decoder = nullptr;
  PcmQueue* pcm = nullptr;
};

class PictureChoice {
 public:
  // Leaves the newest due picture at the front of `pictures` (the clock
  // reads `now`), or the next one when none is due, and counts the front.
  // With `sound` (playing, the sink's audio not ended) a new front is
  // measured against it. See the .cpp for the two rules that keep a picture
  // a little past its time.
  void Choose(PictureQueue& pictures, MediaTime now, const SoundSource* sound);
  // A seek: no picture from the new position has been in front yet, and
  // none is held for the end.
  void Restart();
  // The queue's one picture is shown though playback is over (a seek at or
  // beyond the end landed on it), until the next Restart.
  void ShowEndPicture() { m_showEndPicture = true; }
  bool ShowsEndPicture() const { return m_showEndPicture; }
  // Since construction, across seeks.
  const ControllerPictureCounts& GetCounts() const { return m_counts; }

 private:
  void CountFront(PictureQueue& pictures, MediaTime now, const SoundSource* sound);

  // The front picture's timestamp when the last Choose ended (~0: none), so
  // that the last picture of the stream is shown once before it goes.
  MediaTime m_lastFront = ~MediaTime(0);
  bool m_showEndPicture = false;
  ControllerPictureCounts m_counts;
};
