// WebMParser: reads a WebM file from an engine stream on a reader thread of
// its own ("WebMParser::ReadThread"), fills the metadata records, and feeds
// the blocks of one video track and one audio track as WebMFrames into two
// bounded queues; it serves seeks by the file's cues and, in loop mode,
// replays the file from memory with timestamps that grow on every pass.
//
// Threads:
//   - the owner's (script) thread constructs, calls every operation and
//     destroys; operations never block except the metadata getters, which
//     wait until the headers have been read;
//   - the reader thread owns the demuxer context, the retained packets and
//     the producer side of both queues; it calls the stream (Read, Seek,
//     Tell) and nothing else calls it;
//   - the decoder threads only pop the queues.
//
// Reader states:
//
//   Opening --open failed--> (thread ends, queues stay open, error 1)
//      | metadata filled
//      v
//   Reading --end of data or read error,  --> At end (queues stopped,
//      |  ^     outside loop mode             reader waits) --seek served+
//      |  +--------------------------------------------------------------+
//      | end of data or read error, loop mode
//      v
//   Replaying (from memory; seeks are served from memory as well)
//
// A read error sets error 2 and then counts as the end of the data: a seek
// after it is served as after the end (and may meet the error again).
// CloseQueues and destruction end every state. When the thread ends it
// stops both queues.
//
// The reader's loop (ReadLoop) works while there is work: serving a seek,
// reading a packet, delivering one. Otherwise it waits, in these places
// only:
//   - on m_wake, which Seek (once its flush is over) and CloseQueues (so
//     the destructor too) signal: while a Seek is still flushing, at the end
//     of a file or after a read error, in loop mode once nothing can be
//     delivered, and when a seek has no track to be placed by;
//   - in a queue, woken by its consumer, a Flush or a Stop: Push into a
//     full queue, and the replay throttle of loop mode (WaitForRoomBelow);
//   - on m_wake with a time limit, for a seek the stream refused: the
//     stream gives no signal when the position becomes reachable, so the
//     seek is tried again after 1 ms, then at growing intervals up to 64 ms
//     (a new Seek or CloseQueues still wakes it at once);
//   - inside the stream's own calls, for as long as the engine's stream
//     takes.
//
// Locks: m_metadataMutex is held by the reader from its start until both
// records are filled and never again, so across the stream's calls and the
// demuxer's allocations while the headers are read; the getters take it only
// to wait. That is safe because neither the stream nor the allocator takes a
// lock of the module or calls back into the parser, and a getter holds
// nothing else while it waits. m_downloadedMediaTimeMutex guards one number.
// m_queueStateMutex is held around flushing and stopping the queues (never
// around a push or a stream call), so it is the one parser lock taken before
// a queue's mutex; a flush destroys the queued frames, which free their
// packets into the tracked allocator (m_queueStateMutex -> the queue's
// m_mutex -> the allocator's own lock). The other two never nest with the
// queues' locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "demux/webm_demux.h"
#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "runtime/trackable_container.h"
#include "videoplayer/core/interfaces.h"
#include "videoplayer/webm/decoded_samples.h"
#include "videoplayer/core/subtitle_store.h"

class WebMParser final : public IVideoContainerParser {
 public:
  // Owner's thread. `stream` is borrowed and must outlive the parser.
  // `trackMask`: bit 0 asks for audio, bit 1 for video. `audioTrackIndex`
  // counts audio tracks only; out of range or negative picks the first.
  // Returns once the reader thread holds the metadata mutex.
  // `acceptMatroska`: a file whose EBML DocType is "matroska" is read as
  // well (its tracks are still only those the decoders take); otherwise
  // only "webm" opens.
  WebMParser(IKivStream* stream, uint32_t trackMask, int32_t audioTrackIndex, bool loop,
             bool acceptMatroska = false);
  // Stops and joins the reader. It returns as soon as the reader notices:
  // at once when the reader waits in a queue or on m_wake, and after
  // the stream call in progress returns when the reader is inside one (a
  // blocked engine stream cannot be interrupted from here); the reader then
  // finishes at most the block it was reading. Every frame the parser made
  // must have been destroyed, or still be in its queues.
  ~WebMParser() override;
  WebMParser(const WebMParser&) = delete;
  WebMParser& operator=(const WebMParser&) = delete;

  bool IsMetadataReady() override;
  const VideoMetadata& GetVideoMetadata() override;
  const AudioMetadata& GetAudioMetadata() override;
  void CloseQueues() override;
  MediaTime GetDuration() override;
  MediaTime GetDownloadedMediaTime() override;
  void Seek(MediaTime time) override;
  void SeekShowingFrom(MediaTime time, MediaTime from) override;
  EncodedFrameQueue* GetAudioQueue() override;
  EncodedFrameQueue* GetVideoQueue() override;
  int32_t GetError() override;
  MediaTime GetErrorTime() override;
  MediaTime GetFrameDuration() override { return m_frameDuration.load(); }
  // Loop mode: the length of one pass, from the data once the stream has
  // been read through (the decoded length of the queued audio track, else
  // where the retained blocks end); 0 before, and outside loop mode.
  MediaTime GetLoopPassLength() override { return m_passLength.load(); }
  const SubtitleStore* GetSubtitles() const override { return &m_subtitles; }
  size_t GetAudioTrackCount() const override { return m_audioTracks.size(); }
  const AudioTrackInfo* GetAudioTrackInfo(size_t index) const override {
    return index < m_audioTracks.size() ? &m_audioTracks[index] : nullptr;
  }

  // Any thread; fixed at construction. In loop mode frames do not own their
  // packets.
  bool IsLooping() const { return m_loop; }

  // The span of the encoded audio queue, the reader's lead, for a file of
  // `bytes` that lasts `duration` ns (<= 0 and 0: not known). Public for
  // its tests.
  static int64_t LeadSpan(int64_t bytes, uint64_t duration);

 private:
  // What the last served seek still asks of the packets that follow it.
  // Reader thread only.
  struct SeekState {
    MediaTime skipTarget = 0;
    bool skipping = false;       // packets before skipTarget carry the flag
    bool markerPending = false;  // markers go out before the next packet
    // A read error or markers that could not be made: nothing more is read
    // or delivered, and the queues stay stopped, until a seek is served.
    bool halted = false;
    // Where the timestamps of the queued tracks stand, in file order, to
    // tell a block whose timestamp is corrupt from the stream around it.
    // Forgotten at every served seek.
    bool timelineKnown = false;
    MediaTime newest = 0;          // the newest block that went out in place
    bool inOutOfPlaceRun = false;  // the blocks since the last in place are not
    MediaTime runFirst = 0;        // the first block of that run
    // Reading went on past damaged data: the video blocks up to the next key
    // frame refer to pictures that were lost with it and are not delivered.
    bool videoAwaitsKeyFrame = false;
    // Video blocks before the seek's key frame are not delivered: reading
    // may start earlier than the key frame at or before the target (the
    // audio's pre-roll, or a cue before it), and decoding from there would
    // cost every picture in between.
    MediaTime videoFrom = 0;
    bool audioAfterGap = false;  // the next audio block follows a gap in the audio
    // Outside loop mode: the newest video block before a seek's target,
    // held until the next video block shows whether one at or after the
    // target follows. None does at the end of the data, and it then goes
    // out to be shown: a seek at or past the last picture shows that picture.
    wdm_packet* heldVideo = nullptr;
    uint32_t refusedTries = 0;  // the pending seek's refusals by the stream so far
  };
  // Loop mode: where delivery stands in the retained packets, which the
  // stream extends at their end until it is exhausted. Reader thread only.
  struct LoopCursor {
    size_t next = 0;            // index into m_packets of the next packet to deliver
    MediaTime offset = 0;       // added to every timestamp of the current pass
    MediaTime passLength = 0;   // 0 while unknown (no Duration and still reading)
    bool streamDone = false;    // end of data or read error: m_packets is complete
    bool seekTrackSeen = false;
    MediaTime seekTrackNewest = 0;  // newest retained packet of the seek track
    bool deliveredThisPass = false;
    // Replayed packets in a row no frame could be made for: audio, video.
    uint32_t lostInARow[2] = {0, 0};
    size_t retained[2] = {0, 0};  // retained packets of the audio, video track
    // The retained audio decodes to no samples at all (a pass of one packet,
    // which only primes the decoder): it is not replayed, and its queue
    // ends as one with nothing retained.
    bool audioSilent = false;
    bool AudioReplays() const { return retained[0] != 0 && !audioSilent; }
    // Past damage in the first pass: video is retained again from its next
    // key frame, and the next audio packet follows a gap.
    bool videoAwaitsKeyFrame = false;
    bool audioAfterGap = false;
    bool audioThisPass = false;
    bool audioLastPass = true;  // audio was pushed in the previous pass
  };

  // What one step of the reader's loop leaves it to do next.
  enum class Next {
    kMore,  // step again
    kIdle,  // nothing to do until Seek or CloseQueues signals m_wake
    kRetry,  // try again soon: nothing signals the change awaited
  };
  // A step that returns kRetry is tried again after 1 ms, then after twice
  // as long each time up to 64 ms, or at once when m_wake is signalled: a
  // stream that refuses a seek for long (a failing or stalled download)
  // costs the reader a few wake-ups a second, and the first retries still
  // come as soon as a stream that was only a moment short can serve them.
  static constexpr uint32_t kFirstRetryMs = 1;
  static constexpr uint32_t kLongestRetryMs = 64;
  // Refusals of one seek before the stream counts as failed: at the retry
  // intervals above, about 2 s of a stream that cannot be read again.
  static constexpr uint32_t kRefusedSeekTries = 36;

  // Reader thread: the thread and its one loop (webm_parser_reading.cpp).
  void ReadThread();
  void ReadLoop();

  // Reader thread: opening and the metadata (webm_parser.cpp).
  bool Open();
  int32_t FindTrack(int type, int32_t n);
  void PopulateVideoMetadata(int32_t track);
  void PopulateAudioMetadata(int32_t track);
  void TakeVorbisHeaderFormat();
  void CopyCodecData(int32_t track);
  void CopyCodecIds(int32_t videoTrack, int32_t audioTrack);
  void DescribeAudioTracks();

  // Reader thread: delivery shared by both modes (webm_parser.cpp).
  EncodedFrameQueue* QueueFor(wdm_packet* packet, const char** tag) const;
  bool SendPendingMarkers(MediaTime timestamp, SeekState& seek);
  bool BeginDelivery(MediaTime timestamp, SeekState& seek);
  bool IsBeyondTheEnd(MediaTime timestamp) const;
  bool IsOutOfPlace(MediaTime timestamp, SeekState& seek) const;
  void Fail(int32_t code, MediaTime time = 0);  // keeps the first error and its time
  MediaTime NewestRead(const SeekState& seek);
  bool ResyncAfterDamage(SeekState& seek);
  bool ResyncDemuxer(MediaTime before);
  static bool DroppedBeforeKeyFrame(wdm_packet* packet, bool& awaitsKeyFrame);
  void NoteEndOfData(const SeekState& seek);
  void NoteEndOfDataAt(MediaTime end);  // `end`: the newest block read
  // wdm_read_packet, with a refused allocation tried again before it is
  // given up on (then WDM_NO_MEMORY).
  int ReadPacket(wdm_packet** packet);
  bool PushPacket(EncodedFrameQueue* queue, const char* tag, wdm_packet* packet,
                  MediaTime offset, bool beforeSeekTarget, bool followsGap = false);
  void FlushQueues();
  MediaTime SeekStart(MediaTime target) const;
  bool Running() const { return !m_stop.load() && !m_closed.load(); }
  void StopQueues();
  void StopQueuesUnlessSeeking();
  void SetDownloadedMediaTime(MediaTime time);
  bool SeekPending() const;
  bool TakeSeek(MediaTime* target, uint32_t* request) const;
  static MediaTime PacketTime(wdm_packet* packet);  // 0 when unreadable
  static int32_t PacketTrack(wdm_packet* packet);   // -2 when unreadable (never a track)
  void BeginServedSeek(MediaTime target, uint32_t request, SeekState& seek);

  // Reader thread: subtitle tracks (webm_subtitles.cpp).
  void DescribeSubtitleTracks();
  bool StoreSubtitle(wdm_packet* packet);
  void TellMalformedCue(MediaTime start, const char* why);

  // Reader thread outside loop mode (webm_parser_reading.cpp).
  Next StepFromStream(SeekState& seek);
  Next ServeDemuxerSeek(SeekState& seek);
  bool RewindDemuxer();
  void QueueFreshPacket(wdm_packet* packet, SeekState& seek);
  void PushHeldVideo(SeekState& seek, bool beforeSeekTarget);
  bool QueueOutOfPlacePacket(EncodedFrameQueue* queue, const char* tag, wdm_packet* packet,
                             MediaTime offset, bool firstOfRun, SeekState& seek);

  // Reader thread in loop mode (webm_parser_loop.cpp).
  Next StepLooped(LoopCursor& cursor, SeekState& seek);
  void RetainNextPacket(LoopCursor& cursor);
  void FinishStream(LoopCursor& cursor);
  void CountAudioSamples(wdm_packet* packet, bool followsGap);
  bool FollowsGap(size_t index) const;  // the retained packet at `index`
  void StopEmptyQueues(const LoopCursor& cursor);
  MediaTime RetainedEnd() const;
  enum class SeekStep { kServed, kWaitForFlush, kNeedsData };
  SeekStep ServeMemorySeek(LoopCursor& cursor, SeekState& seek);
  size_t RetainedKeyAtOrBefore(MediaTime time) const;
  void DeliverRetained(LoopCursor& cursor, SeekState& seek);
  void ThrottleReplayedVideo(const LoopCursor& cursor);
  void EndPass(LoopCursor& cursor);
  int32_t MemorySeekTrack() const;

  // Written by the reader while it holds m_metadataMutex, read-only after.
  VideoMetadata m_videoMetadata;
  AudioMetadata m_audioMetadata;
  std::atomic<bool> m_metadataReady{false};  // release after the records, acquire to read
  KivMutex m_metadataMutex{"WebMParser", "m_metadataMutex"};
  KivSemaphore m_threadStarted;  // the reader holds m_metadataMutex
  KivMutex m_downloadedMediaTimeMutex{"WebMParser", "m_downloadedMediaTimeMutex", 100};
  // Made by the constructor, destroyed by the destructor after the join;
  // the queues synchronise themselves.
  EncodedFrameQueue* m_audioQueue = nullptr;
  EncodedFrameQueue* m_videoQueue = nullptr;
  wdm_context* m_context = nullptr;  // reader thread, then the destructor after the join
  int32_t m_streamStart = 0;         // reader thread: where the file starts in the stream
  IKivStream* const m_stream;
  // Written once by the reader before the metadata mutex is released.
  std::atomic<int32_t> m_videoTrack{-1};
  std::atomic<int32_t> m_audioTrack{-1};
  const int32_t m_requestedAudioTrack;
  std::atomic<bool> m_stop{false};  // set by the destructor, read by the reader's loop
  // The reader's one wake-up when it has nothing to do: Seek and CloseQueues
  // signal it after they change what the reader sees.
  KivSemaphore m_wake;
  // Set by CloseQueues as it stops the queues. Closing is final: the reader
  // stops reading and never reopens a queue with a seek's flush, so every
  // thread CloseQueues woke sees the end. m_queueStateMutex makes "closed,
  // then stopped" and "not closed, then flushed" exclusive; it is held only
  // around Stop and Flush, which never wait, and is taken before a queue's
  // mutex. Written under it; the reader's loops also read it without.
  KivMutex m_queueStateMutex{"WebMParser", "m_queueStateMutex"};
  std::atomic<bool> m_closed{false};
  const bool m_loop;
  KivThread m_thread;
  std::atomic<int32_t> m_error{ParserErrorNone};  // written by the reader only (Fail)
  std::atomic<MediaTime> m_errorTime{0};          // written by Fail before m_error
  std::atomic<int32_t> m_audioTrackCount{0};      // written by the reader before the metadata are ready
  // DefaultDuration, written before the metadata are ready; else once by the
  // reader from the first two video blocks (m_firstVideoTime, reader only).
  std::atomic<MediaTime> m_frameDuration{0};
  MediaTime m_firstVideoTime = ~MediaTime(0);
  bool m_damageLogged = false;                    // reader thread only
  const uint32_t m_trackMask;
  std::atomic<MediaTime> m_duration{0};  // written by the reader before the records
  MediaTime m_downloadedMediaTime GUARDED_BY(m_downloadedMediaTimeMutex) = 0;
  // Seek publishes a request in three steps: m_seekFlushing, the target and
  // the request count, then it flushes and clears m_seekFlushing. The reader
  // serves a request only once its flush is over, so no flush of the owner's
  // can remove the markers the reader sends for it. Counting requests rather
  // than testing the target for a sentinel also keeps a second Seek to the
  // same time from being taken as served.
  std::atomic<MediaTime> m_seekTarget{0};       // written by Seek
  std::atomic<MediaTime> m_seekShowFrom{0};     // written by Seek, with the target
  std::atomic<uint32_t> m_seekRequests{0};      // written by Seek
  std::atomic<bool> m_seekFlushing{false};      // written by Seek
  uint32_t m_seekServed = 0;                    // reader thread only
  // Loop mode: every packet queued, in file order, each exactly once. Owned
  // here; reader thread, then the destructor after the join.
  TrackableContainer<wdm_packet*> m_packets{"WebMParser::m_packets"};
  // Ascending indices into m_packets of the audio packets that follow a gap
  // (damage read past in the first pass): delivered so in every pass.
  TrackableContainer<size_t> m_gapFollowers{"WebMParser::m_gapFollowers"};
  // Loop mode, reader thread: the samples the retained audio decodes to.
  DecodedSampleCounter m_audioSamples;
  std::atomic<MediaTime> m_passLength{0};  // written by the reader once the stream is read
  const bool m_acceptMatroska;
  // Its tracks are written by the reader before the metadata are published;
  // its cues guard themselves.
  SubtitleStore m_subtitles;
  // Written by the reader before the metadata are published, read-only after.
  TrackableContainer<AudioTrackInfo> m_audioTracks{"WebMParser::m_audioTracks"};
  uint32_t m_malformedCuesTold = 0;  // reader thread only
};
