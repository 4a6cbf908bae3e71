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
// ended its clock no longer moves, so the stopwatch m_endClock carries the
// media time on from there and the remaining pictures still become due.
//
// Pauses nest. The sink, or the stopwatch without one, is paused once at
// construction, by the user's Pause, by rebuffering and by a seek, and output
// runs only when every pause has been matched; entering PLAYING resumes the
// construction, seek or rebuffering pause. The controller counts the pauses
// it holds on the sink and takes them back when it lets the sink go
// (ReleaseSink, destruction), in whatever state it is: a sink outlives its
// players and must reach the next one unpaused.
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

// What became of one playback's pictures on the script thread's side; the
// decoder's own drops are VpxDecoder's to count. Also summed into the engine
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
  double GetRate() const { return m_rate; }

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
  MediaTime GetStartLead() const { return m_startLead; }
  bool IsStartLeadByArrival() const { return m_startLeadByArrival; }

  State GetState() const { return m_state; }
  // The seek position while initially buffering; in DONE where playback
  // ended, never past the end; otherwise the sink's position, or the
  // stopwatch plus the seek position without a sink.
  MediaTime GetMediaTime();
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
  IVideoDecoder* GetVideoDecoder() { return m_videoDecoder; }
  IAudioDecoder* GetAudioDecoder() { return m_audioDecoder; }
  // Script thread: the converter's dither and alpha mode, kept for the
  // decoder made once the headers are read and handed to one that exists.
  void SetConvertOptions(bool dither, bool premultiplied);
  // Script thread: whether the pictures' pixels are read (IVideoDecoder::
  // SetPicturesWanted), kept and handed on the same way.
  void SetPicturesWanted(bool wanted);
  // Script thread; since construction, across seeks.
  const ControllerPictureCounts& GetPictureCounts() const { return m_pictureCounts; }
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
  void SetSinkAside();
  void LogTrackFailures();
  void DiscardUnconsumedInput();
  void ReleaseReaderHeldByUnplayedAudio();
  bool IsVideoHeldBehindAudio();
  bool IsVideoInputHeldByAudio();
  bool IsEncodedInputBuffered();
  bool IsLeadBuffered();
  void BeginArrivalMeasure();
  void DropLatePictures();
  void CountFront(PictureQueue* pictures, MediaTime now);
  bool SoundAtDevice(MediaTime* sound);
  bool IsRunningLow();
  bool IsVideoInputStarved(PictureQueue& pictures);
  bool IsFinished();
  void PauseOutput();
  void ResumeOutput();
  PcmQueue* AudioFrames();
  PictureQueue* VideoFrames();
  PictureQueue* AwaitedPictures();
  PcmQueue* AwaitedPcm();
  bool SinkAudioEnded();

  // All fields belong to the script thread (and to the destroying thread
  // once the script thread has let go of the controller).
  State m_state = UNINITIALIZED;
  PausableStopwatch m_bufferTimer;  // the current buffering phase; never paused
  IVideoContainerParser* m_parser = nullptr;  // owned
  bool m_dither = true;          // SetConvertOptions'
  bool m_premultiplied = false;
  bool m_picturesWanted = true;  // SetPicturesWanted's
  IVideoDecoder* m_videoDecoder = nullptr;    // owned; null until the headers are read, or no usable video
  IAudioDecoder* m_audioDecoder = nullptr;    // owned; null until the headers are read, or no usable audio
  // Borrowed. Set aside (null) once the headers show that no audio will reach
  // it: no audio track, or no decoder for it.
  IAudioSink* m_audioSink = nullptr;
  int32_t m_sinkPauses = 0;  // the pauses this controller holds on m_audioSink
  PausableStopwatch m_clock;  // the media clock while m_audioSink is null
  // With a sink, once its audio has ended: the media time is m_audioEnd (the
  // sink's last position) plus m_endClock, which is paused and resumed with
  // the sink from construction on and started when the audio ends.
  PausableStopwatch m_endClock;
  MediaTime m_audioEnd = 0;
  bool m_audioEnded = false;
  // The decoder reported an error when it was made: it has no thread and
  // counts as absent, kept only for its error code.
  bool m_audioDecoderFailed = false;
  bool m_videoDecoderFailed = false;
  // The track is read but no decoder could be made for it (a codec the
  // module does not decode): reported as the decoder's "not supported".
  bool m_audioUnsupported = false;
  bool m_videoUnsupported = false;
  bool m_audioFailureLogged = false;
  int32_t m_audioTrackIndex = 0;    // as given
  int32_t m_audioTrackCount = -1;   // the file's, set with m_audioTrackMissing
  bool m_audioTrackMissing = false;
  bool m_videoFailureLogged = false;
  MediaTime m_seekBase = 0;   // the last seek position
  // A seek asked for before the headers were read, to m_seekBase.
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
  bool m_showEndPicture = false;
  // The front picture's timestamp when the last Update ended (~0: none), so
  // that the last picture of the stream is shown once before it goes.
  MediaTime m_lastFront = ~MediaTime(0);
  bool m_paused = false;      // the user's pause
  ControllerPictureCounts m_pictureCounts;
  ControllerBufferingCounts m_bufferingCounts;
  bool m_looped = false;  // as given; looping itself is the parser's (a looped file has no end)
  // The start lead (SetStartLead) and the arrival it is measured from: the
  // downloaded media time and the buffer timer when the first block at the
  // buffered position had been read.
  MediaTime m_startLead = 0;
  bool m_startLeadByArrival = false;
  bool m_arrivalMeasured = false;
  MediaTime m_arrivalFrom = 0;
  MediaTime m_arrivalSince = 0;
  double m_rate = 1.0;    // SetRate's
};
