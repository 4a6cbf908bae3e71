// StartLead is the rule by which initial buffering may end before the
// queues are full: once enough media is read ahead of the position
// (VideoController::SetStartLead), and, when asked, once the measured
// arrival rate keeps that lead to the end of the file. The rate is media
// time read per second of wall time since the reader first reached the
// buffered position; a rate of at least 1 keeps the lead as it plays, and
// a slower one loses (1 / rate - 1) of it for every second of media still
// to read, so it starts once the lead is that much more than asked for:
// read ahead >= lead + left to read x (1 / rate - 1). That also covers a
// file whose bitrate varies, where a lead that only just reaches the end
// would run out midway. Without a Duration (a live stream) a slower rate
// never keeps the lead.
//
// Script thread only (the controller's); takes no lock.
#pragma once

#include "videoplayer/core/media_time.h"

class StartLead {
 public:
  // `lead` 0: no lead, buffering waits for full queues.
  void Set(MediaTime lead, bool byArrival) {
    m_lead = lead;
    m_byArrival = byArrival && lead != 0;
  }
  MediaTime GetLead() const { return m_lead; }
  bool IsByArrival() const { return m_byArrival; }

  // Measures the arrival afresh: at every entry into INITIAL_BUFFERING.
  void BeginMeasure() { m_measured = false; }
  // One step of initial buffering: `read` is the media time read so far,
  // `base` the position buffered from, `elapsed` the time buffered so far,
  // `duration` the media's (0 when unknown or looped). The first step that
  // finds the reader at the position starts the arrival measure.
  bool IsReached(MediaTime read, MediaTime base, MediaTime elapsed, MediaTime duration);

 private:
  MediaTime m_lead = 0;
  bool m_byArrival = false;
  // The arrival measure: the media time read and the time buffered when the
  // first block at the buffered position had been read.
  bool m_measured = false;
  MediaTime m_arrivalFrom = 0;
  MediaTime m_arrivalSince = 0;
};
