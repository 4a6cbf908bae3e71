// MediaClock is the media clock of one playback and the pauses of the
// output it follows. With a sink the clock is the sink's play position;
// without one (none given, or set aside because no audio reaches it) it is
// a stopwatch plus the position playback last started from (the seek
// base). A sink's clock stands still once its audio has run out, so from
// there an end clock, a stopwatch that has shared the sink's pauses from the
// start, carries the media time on from where the sink stopped, and the
// pictures after the end of the audio still become due.
//
// Reading is pure: Read changes nothing here, however often it is called.
// The switch to the end clock is a step of the controller's tick (Tick),
// so that what script reads between two engine frames cannot change what
// the next one decides. (A sink's own reading may do work of its own: a
// sink whose playback thread could not start tries again when its clock is
// read, which is why Read asks the sink even where it does not use the
// answer.)
//
// Pauses nest: the output runs only when every Pause has been matched. They
// go to the sink when there is one, else to the stopwatch; the clock counts
// those it gave the sink and gives them back when it lets the sink go, as a
// sink outlives its players.
//
// Script thread only (the controller's), like the controller; takes no lock.
// The sink is borrowed and must outlive the clock's use of it.
#pragma once

#include <cstdint>

#include "videoplayer/core/interfaces.h"
#include "videoplayer/core/media_time.h"
#include "videoplayer/core/pausable_stopwatch.h"

class MediaClock {
 public:
  // `sink` may be null: the stopwatch keeps time. The sink is set to rate 1,
  // as it may come from a player that ran at another rate.
  explicit MediaClock(IAudioSink* sink);
  MediaClock(const MediaClock&) = delete;
  MediaClock& operator=(const MediaClock&) = delete;

  // The sink the clock follows; null without one or once set aside or let go.
  IAudioSink* GetSink() const { return m_sink; }

  // One pause of the output more, or one fewer.
  void Pause();
  void Resume();
  // No audio will reach the sink: it is let go, and the pauses given to it
  // move to the stopwatch, which keeps time from here on.
  void SetSinkAside();
  // The sink is let go with every pause this clock gave it taken back (the
  // caller has stopped it first, so that the resumes let no sound out).
  void ReleaseSink();
  // Media seconds per second of output, for the sink and both stopwatches.
  void SetRate(double rate);
  double GetRate() const { return m_rate; }

  // The position playback starts from (a seek, or the key frame one landed
  // on); the stopwatch counts from it.
  void SetSeekBase(MediaTime time) { m_seekBase = time; }
  MediaTime GetSeekBase() const { return m_seekBase; }
  // A seek: the end of the audio is forgotten.
  void Seek(MediaTime time);
  // Output starts (again) from the seek base: the sink's clock, or the
  // stopwatch from 0, which stays held by the pauses until they are matched.
  void StartPlaying();

  // The tick's step, while playing: once the sink's audio has ended
  // (`audioEnded`, asked only when the answer matters), the end clock takes
  // over from the sink's reading. `pcm` is the queue the sink plays, or null.
  // The sink is read only then: a sink's own clock may keep state between
  // readings (the smoothing between device periods), and the tick adds none.
  template <class AudioEnded>
  void Tick(PcmQueue* pcm, AudioEnded audioEnded) {
    if (!m_sink || m_audioEnded || IsStartPending(pcm) || !audioEnded()) return;
    EndAudio(m_sink->GetMediaTime());
  }
  // The sink's audio has ended and the end clock keeps the time.
  bool HasAudioEnded() const { return m_audioEnded; }

  // The media time while output runs (the controller holds it elsewhere
  // while buffering and in DONE). Until the sink takes the start marker at
  // the front of `pcm`, the seek base: the sink's clock still reads the
  // position before the seek (or, for a sink started again after its audio
  // ended, the end of the file), and every picture from the new position
  // would be dropped as overdue against it.
  MediaTime Read(PcmQueue* pcm) const;

 private:
  static bool IsStartPending(PcmQueue* pcm);
  void EndAudio(MediaTime heard);

  IAudioSink* m_sink = nullptr;  // borrowed
  int32_t m_sinkPauses = 0;      // the pauses this clock holds on m_sink
  PausableStopwatch m_stopwatch;  // the media clock while m_sink is null
  // With a sink, once its audio has ended: the media time is m_audioEnd (the
  // sink's last reading) plus m_endClock, which is paused and resumed with
  // the sink from construction on and started when the audio ends.
  PausableStopwatch m_endClock;
  MediaTime m_audioEnd = 0;
  bool m_audioEnded = false;
  MediaTime m_seekBase = 0;
  double m_rate = 1.0;
};
