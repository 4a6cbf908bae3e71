#include "videoplayer/controller/picture_choice.h"

#include "videoplayer/core/picture_statistics.h"

namespace {

// WebM stores times in whole milliseconds (the usual TimecodeScale), so the
// pictures of a 60 fps file lie 16 or 17 ms apart, while an engine frame at
// 59.94 Hz comes every 16.68 ms. Where the two drift past each other (slowly:
// for seconds), the next picture is due by a fraction of a millisecond on
// every other frame, and taking that as due would pass over a picture that
// was never on screen each time, some 14 in a crossing where one would do.
// A picture never shown therefore gives way only to one that is due by more
// than the rounding; it is then shown up to this much past its successor's
// time, which nobody sees.
constexpr MediaTime kTimestampRounding = kNanosecondsPerMillisecond;

// The timestamp of the sound the device is playing, from its played counter
// and the frames the decoder delivered since the same start marker; not
// while a marker waits at the front of the queue (the sink has not rebased
// yet, and the decoder already has).
bool SoundAtDevice(const SoundSource& source, MediaTime* sound) {
  PcmQueue* pcm = source.pcm;
  if (!pcm || pcm->PeekMatches(0, [](const PcmFrame& f) { return f.IsStartMarker(); })) return false;
  MediaTime played = 0;
  return source.sink->GetPlayedTime(&played) && source.decoder->GetSoundTimeAt(played, sound);
}

}  // namespace

// A front never shown stays while the next is due by less than
// kTimestampRounding. Once the decoder has delivered its last picture (queue
// stopped), the last one goes once it is due and has been the front for an
// Update, so it is shown and then lets the finish test pass. The reads and
// the pop never wait: the video decoder's own flush after a seek may empty
// the queue between them.
void PictureChoice::Choose(PictureQueue& pictures, MediaTime now, const SoundSource* sound) {
  MediaTime first = 0;
  while (pictures.PeekTimestamp(0, &first) && first <= now) {
    MediaTime second = 0;
    bool hasSecond = pictures.PeekTimestamp(1, &second);
    // A front already shown gives way as soon as the next one is due.
    bool secondDue = hasSecond && second <= now &&
                     (first == m_lastFront || now - second >= kTimestampRounding);
    // Dropping every due front of a stopped queue, not just the last one,
    // would skip a picture and show the rest early.
    bool lastShown = !hasSecond && pictures.IsStopped() && first == m_lastFront;
    if (!secondDue && !lastShown) break;
    // A front that no Update ended with was never on screen.
    if (pictures.DropFront() && first != m_lastFront) {
      m_counts.droppedByController++;
      g_picturesDroppedByControllerStatistic.Add(1);
    }
  }
  CountFront(pictures, now, sound);
}

void PictureChoice::Restart() {
  m_lastFront = ~MediaTime(0);
  m_showEndPicture = false;
}

// The picture at the front now is the one the host shows until the next
// Update; it counts as shown the first time it is there.
void PictureChoice::CountFront(PictureQueue& pictures, MediaTime now, const SoundSource* sound) {
  MediaTime front = 0;
  if (!pictures.PeekTimestamp(0, &front)) {
    m_lastFront = ~MediaTime(0);
    return;
  }
  if (front != m_lastFront) {
    m_counts.shown++;
    g_picturesShownStatistic.Add(1);
    if (now > front && now - front > kShownLateNs) {
      m_counts.shownLate++;
      g_picturesShownLateStatistic.Add(1);
    }
    if (sound) {
      MediaTime heard = now;
      if (SoundAtDevice(*sound, &heard)) {
        m_counts.soundOffset = int64_t(front - heard);
        m_counts.soundOffsetMeasured = true;
      }
      MediaTime gap = heard > front ? heard - front : front - heard;
      if (gap > m_counts.largestSoundGap) m_counts.largestSoundGap = gap;
      m_counts.soundGapMeasured = true;
    }
  }
  m_lastFront = front;
}
