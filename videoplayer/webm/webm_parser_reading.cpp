// The reading loop outside loop mode: packets come from the demuxer one at a
// time and go out as frames that own them; seeks reposition the demuxer by
// the file's cues.
#include "videoplayer/webm/webm_parser.h"
#include "videoplayer/webm/webm_stream_io.h"


void WebMParser::ReadFromStream() {
  SeekState seek;
  while (Running()) {
    // A seek waits while Seek is still flushing, or when not even a rewind
    // could serve it; the 1 ms pause keeps that retry from spinning a core.
    if (!ServeDemuxerSeek(seek)) {
      KivThreadSleep(1);
      continue;
    }
    wdm_packet* packet = nullptr;
    // After a read error (or lost markers) nothing is read until a seek has
    // been served: the error ends the stream as its end does, and a seek
    // after it is served like one after the end, or the queues it reopens
    // would never fill.
    int result = seek.halted ? 0 : wdm_read_packet(m_context, &packet);
    if (result < 0) {
      Fail(ParserErrorCorruptStream);
      seek.halted = true;
      continue;
    }
    if (result == 0) {
      // The thread stays alive at the end so that a later Seek still works.
      if (!SeekPending()) StopQueues();
      KivThreadSleep(1);
      continue;
    }
    if (packet) QueueFreshPacket(packet, seek);
  }
}

// True when no seek is pending or the pending one was served.
bool WebMParser::ServeDemuxerSeek(SeekState& seek) {
  if (!SeekPending()) return true;
  MediaTime target = 0;
  uint32_t request = 0;
  if (!TakeSeek(&target, &request)) return false;
  int32_t track = m_videoTrack.load();
  if (track == -1) track = m_audioTrack.load();
  if (track == -1) return false;
  if (wdm_track_seek(m_context, unsigned(track), target) != 0 && !RewindDemuxer()) return false;
  FlushForServedSeek();
  seek.skipTarget = target;
  seek.skipping = true;
  seek.markerPending = true;
  seek.halted = false;
  MarkSeekServed(request);
  return true;
}

// A file without Cues cannot be positioned, so it is read again from its
// start and the blocks before the target go out flagged: a seek then costs a
// pass over the file up to the target instead of never being served.
bool WebMParser::RewindDemuxer() {
  if (m_stream->Seek(m_streamStart, 0) < 0) return false;
  wdm_context* fresh = nullptr;
  if (wdm_init(&fresh, MakeWebMStreamIo(m_stream), -1) != 0) return false;
  wdm_destroy(m_context);
  m_context = fresh;
  return true;
}

void WebMParser::QueueFreshPacket(wdm_packet* packet, SeekState& seek) {
  MediaTime timestamp = PacketTime(packet);
  if (IsBeyondTheEnd(timestamp) || !SendPendingMarkers(timestamp, seek)) {
    wdm_free_packet(packet);
    return;
  }
  bool before = BeginDelivery(timestamp, seek);
  const char* tag = nullptr;
  EncodedFrameQueue* queue = QueueFor(packet, &tag);
  if (!queue) {
    wdm_free_packet(packet);
    return;
  }
  // A frame that cannot be allocated is dropped; the decoder recovers at the
  // next key frame, which is better than ending the playback.
  if (!PushPacket(queue, tag, packet, 0, before)) wdm_free_packet(packet);
  SetDownloadedMediaTime(timestamp);
}
