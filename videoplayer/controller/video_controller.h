// VideoController owns one playback: the container parser and the two
// decoders, and it drives the audio sink it is given. Once per engine frame
// the player calls Update, which advances the buffering state machine below,
// keeps the media clock (the sink's play position, or a stopwatch without a
// sink) and discards pictures that are no longer due, so that the front of
// the picture queue is always the picture to show.
//
//         construction
//              |
//              v
//     +------------------+  parser error   +------+
//     | PARSING_METADATA |---------------->| DONE |   (Seek plays again)
//     +------------------+                 +------+
//              | metadata ready:              ^
//              | decoders created             | finished
//              v                              |
//    +-------------------+  queues filled  +---------+
// +->| INITIAL_BUFFERING |---------------->| PLAYING |<-------------------+
// |  +-------------------+  output resumed +---------+   2 s follow-up    |
// |                                            |         pause over:      |
// |                                            | running low:             | output resumed
// |                                            v output paused            |
// |                                     +-----------+  not low  +---------------------+
// |                                     | BUFFERING |---------->| FINISHING_BUFFERING |
// |                                     +-----------+           +---------------------+
// |                                                                       |
// +---- Seek, from any state once the headers are read -------------------+
//       (one at or beyond the duration goes on from INITIAL_BUFFERING to
//       DONE once the last picture is decoded, and shows it there)
//
// UNINITIALIZED is only the value before construction completes. One Update
// may pass through several states (PARSING_METADATA to PLAYING, say) and runs
// the step of each state it enters.
//
// A sink is used only when audio can reach it: with no audio track, no
// decoder for it (a codec the module does not decode), or a decoder that
// failed to start (a corrupt Vorbis header), the sink is set aside once the
// headers are read and the video plays without sound on the stopwatch. A
// track that cannot be played is never passed over in silence: it is
// logged once with its CodecID, and GetErrors reports the decoder's "not
// supported" for a track no decoder takes. The encoded frames of a
// track without a working decoder are discarded as the clock passes them, so
// that the reader keeps the same lead as with a decoder.
//
// No path waits forever. A decoder that reports an error is no longer waited
// for (its code stays readable through GetErrors); once the sink's audio has
// ended its clock no longer moves, so the media clock's end clock carries
// the media time on from there and the remaining pictures still become due.
//
// The controller keeps the states and their transitions; its parts do the
// rest, each in a file of its own: MediaClock (media_clock.h) keeps the
// media time and the output's pauses, PictureChoice (picture_choice.h)
// decides which picture is current and counts the pictures, one
// DecodedTrack (decoded_track.h) per track owns its decoder and knows
// whether it is waited for, and StartLead (start_lead.h) is the rule by
// which initial buffering may end early. Reading the media time changes
// nothing: the clock moves on to its end clock in Update, the tick.
//
// Pauses nest. The sink, or the stopwatch without one, is paused once at
// construction, by the user's Pause, by rebuffering and by a seek, and output
// runs only when every pause has been matched; entering PLAYING resumes the
// construction, seek or rebuffering pause. The media clock counts the
// pauses it holds on the sink and takes them back when the controller lets
// the sink go (ReleaseSink, destruction), in whatever state it is: a sink
// outlives its players and must reach the next one unpaused.
//
// Threads. Construction, Update, Pause, Resume, Seek and every query run on
// the script thread only. The destructor may run on another thread (the
// deferred destroyer's) once nothing calls the controller any more. The
// controller takes no lock of its own: each queue query takes that queue's
// lock for its own duration, so the multi-step tests may see producers add
// frames in between, which each test tolerates. Nothing here waits for a
// worker: waiting is staying in a state and trying again on the next Update.
//
// Ownership. The owner allocates the controller with KivNew under the tag
// "VideoPlayer.m_video" and destroys it with KivDelete. The controller owns
// the parser and the decoders; the sink is borrowed and must outlive the
// controller, its teardown included (which calls the sink's Stop).
#pragma once

#include <cstdint>

#include "videoplayer/controller/decoded_track.h"
#include "videoplayer/controller/media_clock.h"
#include "videoplayer/controller/picture_choice.h"
#include "videoplayer/controller/start_lead.h"
#include "videoplayer/core/interfaces.h"
#include "videoplayer/core/media_time.h"
#include "videoplayer/core/metadata.h"
#include "videoplayer/core/pausable_stopwatch.h"

// The playback states; the numbers are those of the script enumeration.
enum State : int32_t {
  UNINITIALIZED = 0,
  PARSING_METADATA = 1,
  INITIAL_BUFFERING = 2,  // at the start and after every seek
  PLAYING = 3,
  BUFFERING = 4,
  FINISHING_BUFFERING = 5,  // the follow-up pause after rebuffering
  DONE = 6,
};

// "PLAYING" and so on, for tools and logs; "?" for a value out of range.
const char* StateName(State state);

// How long one playback waited for its queues, since construction.
struct ControllerBufferingCounts {
  MediaTime initialBuffering = 0;  // summed over the start and every seek
  uint64_t rebufferings = 0;       // entries into BUFFERING
  MediaTime rebuffering = 0;       // time in BUFFERING, summed
};

class VideoController {
 public:
  // Pauses the output once and creates the parser, which starts reading
  // `stream` on its own thread at once; audio is read only when `sink` is
  // given. `stream` and `sink` (may be null) are borrowed and must outlive
  // the controller.
  // `acceptMatroska`: the parser opens files of DocType "matroska" too.
  VideoController(IAudioSink* sink, IKivStream& stream, int32_t audioTrackIndex, bool looped,
                  bool acceptMatroska = false);
  // Stops the decoded queues, stops the sink, closes the parser's queues,
  // then destroys the audio decoder, the video decoder and the parser (each
  // joins its threads). Timed into "VideoPlayer/destructorTime".
  ~VideoController();
  VideoController(const VideoController&) = delete;
  VideoController& operator=(const VideoController&) = delete;

  // Stops the PCM queue and the sink, takes back every pause this
  // controller gave the sink (construction, buffering, a seek, the user's)
  // and lets go of it, without waiting for the reader or the decoders; the
  // rest of the teardown is the destructor's. On the thread that drives the
  // sink (the script thread), before the controller is handed to another
  // thread, so that the sink is never driven from two threads. Nothing but
  // destruction may follow.
  void ReleaseSink();

  // One step of the state machine; never waits.
  void Update();

  // The user's pause; a second Pause (or Resume) without the other is ignored.
  void Pause();
  void Resume();
  bool IsPaused() const { return m_paused; }

  // Media seconds per second of playback, 0.25 to 4 (the caller checks),
  // at any time: the sink plays its sound at the rate with the pitch kept,
  // and the stopwatch clocks run at it, so pictures follow. 1 at
  // construction; the sink is set to it too, as a sink may come from a
  // player that ran at another rate.
  void SetRate(double rate);
  double GetRate() const { return m_clock.GetRate(); }

  // Restarts playback at `time` through INITIAL_BUFFERING; the last seek
  // asked for wins. Before the headers are read the seek waits for them (the
  // media time reads `time` meanwhile); in DONE it plays again. A target at
  // or beyond a known duration (looped media aside) ends playback there:
  // INITIAL_BUFFERING until the file's last picture is decoded, then DONE
  // with that picture current and the media time at the duration. Targets are held below 2^62.
  // Ignored only when the headers could not be read.
  //
  // With `exact` false it lands on the key frame at or before `time`
  // instead: the parser is placed by the key frame and marks nothing as
  // before the target, and the media time goes back to that picture's time
  // once it is buffered (it reads `time` while buffering). Decoding stops at
  // the key frame, so it takes about one key frame's decode.
  void Seek(MediaTime time, bool exact = true);

  // How much initial buffering (at the start and after every seek) waits
  // for. With `lead` 0 (the default) it waits until the decoded queues are
  // full and the encoded input is: 30 s of audio, a full video queue, or the
  // end of the file. With a lead it also starts once `lead` of media lies
  // read ahead of the position; with `byArrival` only once, besides, the
  // measured arrival rate keeps that lead to the end of the file (a slower
  // stream starts with as much more as it will fall behind). Rebuffering is
  // as without a lead. Takes effect at the next Update.
  void SetStartLead(MediaTime lead, bool byArrival);
  MediaTime GetStartLead() const { return m_startLead.GetLead(); }
  bool IsStartLeadByArrival() const { return m_startLead.IsByArrival(); }

  State GetState() const { return m_state; }
  // The seek position while initially buffering; in DONE where playback
  // ended, never past the end; otherwise the sink's position, or the
  // stopwatch plus the seek position without a sink. Only a reading: it
  // changes nothing, however often script reads it between two Updates.
  MediaTime GetMediaTime() const;
  // The picture at the front of the picture queue, still owned by the queue;
  // null below PLAYING, in DONE or without a video decoder. Valid until the next
  // Update or Seek (or a flush by the video decoder's own thread after a seek).
  VideoFrame* GetCurrentFrame();
  // The same picture, lent out of the picture queue for as long as the loan
  // lives, so that the video decoder's own flush cannot release it while the
  // caller reads its pixels. Return it before the next Update or Seek, and
  // before the controller is destroyed.
  LentFrame<VideoFrame> LendCurrentFrame();
  // The three component codes; no message.
  PlaybackErrors GetErrors();
  // With a sink, once the headers are read: the audio track asked for is not
  // in the file (an index at or beyond its audio tracks, and above 0). Its
  // audio is then not played, and `count` says how many the file has.
  bool IsAudioTrackMissing(int32_t* count) const;
  // Owned by the controller. Null only when the parser could not be
  // allocated; the controller then ends in DONE at its first Update, and the
  // owner should treat it as a failed allocation of the controller.
  IVideoContainerParser* GetParser() { return m_parser; }
  // Owned by the controller; null until the headers are read and when there
  // is no usable stream. For hosts and tests that watch the pipeline.
  IVideoDecoder* GetVideoDecoder() { return m_video.Get(); }
  IAudioDecoder* GetAudioDecoder() { return m_audio.Get(); }
  // Script thread: the converter's dither and alpha mode, kept for the
  // decoder made once the headers are read and handed to one that exists.
  void SetConvertOptions(bool dither, bool premultiplied);
  // Script thread: whether the pictures' pixels are read (IVideoDecoder::
  // SetPicturesWanted), kept and handed on the same way.
  void SetPicturesWanted(bool wanted);
  // Script thread; since construction, across seeks.
  const ControllerPictureCounts& GetPictureCounts() const { return m_pictures.GetCounts(); }
  const ControllerBufferingCounts& GetBufferingCounts() const { return m_bufferingCounts; }

 private:
  void UpdateParsingMetadata();
  void UpdateInitialBuffering();
  void UpdatePlaying();
  void UpdateBuffering();
  void UpdateFinishingBuffering();

  void SeekNow(MediaTime time, bool exact);
  void EnterDone(MediaTime reading);
  MediaTime KnownEnd();
  bool HasCurrentFrame() const;
  void TickClock();
  void LogTrackFailures();
  void DiscardUnconsumedInput();
  void ReleaseReaderHeldByUnplayedAudio();
  bool IsVideoHeldBehindAudio();
  bool IsVideoInputHeldByAudio();
  bool IsEncodedInputBuffered();
  bool IsLeadBuffered();
  void DropLatePictures();
  bool IsRunningLow();
  bool IsVideoInputStarved(PictureQueue& pictures);
  bool IsFinished();
  IAudioSink* Sink() const { return m_clock.GetSink(); }
  PcmQueue* AudioFrames() const { return m_audio.Frames(); }
  PictureQueue* VideoFrames() const { return m_video.Frames(); }
  PictureQueue* AwaitedPictures() const { return m_video.Awaited(); }
  // An audio decoder that has reported an error (it ran out of memory for
  // frames) may have stopped delivering without stopping its queue, which a
  // seek's flush reopens: nothing waits for it any more.
  PcmQueue* AwaitedPcm() const { return m_audio.Awaited(); }
  bool SinkAudioEnded();

  // All fields belong to the script thread (and to the destroying thread
  // once the script thread has let go of the controller).
  State m_state = UNINITIALIZED;
  PausableStopwatch m_bufferTimer;  // the current buffering phase; never paused
  IVideoContainerParser* m_parser = nullptr;  // owned
  bool m_dither = true;          // SetConvertOptions'
  bool m_premultiplied = false;
  bool m_picturesWanted = true;  // SetPicturesWanted's
  // Each decoder is null until the headers are read, or with no usable track.
  DecodedTrack<IVideoDecoder> m_video;
  DecodedTrack<IAudioDecoder> m_audio;
  // The sink is borrowed; the clock sets it aside (null) once the headers
  // show that no audio will reach it: no audio track, or no decoder for it.
  MediaClock m_clock;
  int32_t m_audioTrackIndex = 0;    // as given
  int32_t m_audioTrackCount = -1;   // the file's, set with m_audioTrackMissing
  bool m_audioTrackMissing = false;
  // A seek asked for before the headers were read, to the clock's seek base.
  bool m_seekWaiting = false;
  bool m_seekExact = true;       // of the waiting seek
  // A key-frame seek buffering: the media time moves to its first picture's
  // once PLAYING begins.
  bool m_landingPending = false;
  // The controller holds one pause of its own on the output (construction,
  // rebuffering, a seek, a seek to the end), which entering PLAYING matches.
  bool m_outputHeld = true;
  MediaTime m_doneTime = 0;   // the media time in DONE
  // A seek at or beyond the end waits in INITIAL_BUFFERING for the file's
  // last picture, then shows it in DONE.
  bool m_seekToEnd = false;
  bool m_paused = false;      // the user's pause
  PictureChoice m_pictures;
  ControllerBufferingCounts m_bufferingCounts;
  bool m_looped = false;  // as given; looping itself is the parser's (a looped file has no end)
  StartLead m_startLead;  // SetStartLead's, and the arrival it is measured from
};
