// VideoPlayer is the object script creates and holds (`_videoplayer.VideoPlayer`).
// It owns one VideoController, advances it once per engine frame, reports
// state changes and the first playback error through script callbacks, and
// writes the current picture into the BGRA8 texture script assigns. Every
// end is reported as a state: after any error, states go on to DONE (the
// error told first). Pictures go on too: the decoders deliver none built on
// damaged data, so a damaged file shows every picture before the damage and
// those from the next key frame after it. An error the reader meets in the
// data is told when playback reaches it.
//
// Threads. Everything here runs on the script thread with the interpreter
// lock held: the per-frame event, every script call, the callbacks and the
// texture writes. The player takes no lock; the worker threads of its
// controller never call it. When the last reference goes, the controller is
// handed to the VideoPlayerDeleter, which tears it down on a thread of its
// own, so that script never waits for worker threads to stop.
//
// Ownership. The player owns its controller and holds counted references to
// the stream and the sink; the texture is held weakly and becomes null by
// itself when the texture dies. Instances are made by the engine's adapter
// templates (RootRefLockWR<VideoPlayer>), which supply reference counting,
// interface queries and weak references.
#pragma once

#include <cstdint>

#include "binding/vell_weak_ref.h"
#include "quaxel/texture.h"
#include "vell/binding.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/core/audio_sink_exposed.h"
#include "videoplayer/core/subtitle_store.h"

// What get_video_info answers.
struct VideoInfo {
  int64_t width = 0;
  int64_t height = 0;
  int64_t hasAlpha = 0;
  int64_t videoCodec = 0;  // VideoCodec; 0 also for a codec the parser does not know
  int64_t audioCodec = 0;  // AudioCodec, of the audio track the player would play
  int64_t audioChannels = 0;
  int64_t audioRate = 0;  // Hz
  // H.273 code points (2: unspecified) and range (0 unspecified, 1 limited,
  // 2 full): as the pictures were converted once one was, before that as
  // the track's Colour element says. Bit depth 0: not known yet.
  int64_t colourMatrix = 2;
  int64_t colourRange = 0;
  int64_t colourTransfer = 2;
  int64_t colourPrimaries = 2;
  int64_t bitDepth = 0;
  int64_t frameDuration = 0;  // ns between pictures; 0 while unknown
};

class VideoPlayer : public INotify, public IVellEvents {
 public:
  // The class descriptor, built on first use and kept until unload.
  static const Ve::ClassDescriptor& Descriptor();

  // Registers for per-frame events.
  VideoPlayer();
  // Unregisters, lets go of the sink here (stopped, without this player's
  // pauses), hands the controller and the stream to the deleter, then drops
  // the callbacks, the texture, the sink and the stream.
  virtual ~VideoPlayer();
  VideoPlayer(const VideoPlayer&) = delete;
  VideoPlayer& operator=(const VideoPlayer&) = delete;

  const Ve::ClassDescriptor* GetClassDescriptor() override { return &Descriptor(); }
  // The texture's contents changed behind the player's back: the current
  // picture is written again on the next frame.
  bool Notify() override;
  // The per-frame event; its arguments carry nothing for the player.
  void OnVellEvent(int event, void* data) override;

  // A null stream, or a stream or sink another live player uses, fails with
  // a value error and changes nothing. Otherwise a new controller replaces the
  // previous one, which goes to the deleter as a dying player's does (its
  // reader may wait in a stream that does not answer); only its sink is let
  // go of here, so that the sink can serve the new controller at once. The
  // player takes references to `stream` and `sink`.
  // `acceptMatroska`: files of EBML DocType "matroska" are read too.
  Ve::CallResult Initialize(IVellStream* stream, IAudioSinkExposed* sink, uint32_t audioTrackIndex,
                            bool looped, bool acceptMatroska = false);
  void OnTick();

  // Neutral answers without a controller: UNINITIALIZED, not paused, times 0.
  State GetState() const;
  bool IsPaused() const;
  void Pause();
  void Resume();
  void Seek(MediaTime time);
  // To the key frame at or before `time` (VideoController::Seek, not exact).
  void SeekToKeyFrame(MediaTime time);
  // Playback speed, kept across a new __init__: false (nothing changed)
  // outside 0.25 to 4 or for a NaN.
  double GetRate() const { return m_rate; }
  bool SetRate(double rate);
  MediaTime GetMediaTime() const;
  MediaTime GetDuration() const;
  MediaTime GetDownloadedMediaTime() const;
  // The start lead of the controller (VideoController::SetStartLead); kept
  // by the player and given to every controller it makes. 0: the module's
  // own thresholds.
  void SetStartLead(MediaTime lead);
  void SetStartLeadByArrival(bool byArrival);
  MediaTime GetStartLead() const { return m_startLead; }
  bool IsStartLeadByArrival() const { return m_startLeadByArrival; }
  // A looped playback's pass length from the data; 0 until the file has
  // been read through, and when not looped.
  MediaTime GetLoopDuration() const;
  // The CodecID of the video track, or of the audio track the player would
  // play, as the file writes it; "" before the headers and for no such track.
  const char* GetCodecId(bool video) const;
  // Fails with "video not initialized", with the playback's error when the
  // headers could not be read, or with "video information is not yet
  // parsed"; otherwise fills `info` from the file's video track and the
  // selected audio track (zeros for a track the file does not have).
  PlaybackErrors GetVideoInfo(VideoInfo* info) const;
  // The first playback error told by OnTick, or none.
  PlaybackErrors Validate() const { return m_errors; }
  // The media time of the error told (where the data is damaged or ends,
  // else where playback stood when it was told); false before any.
  bool GetErrorTime(MediaTime* time) const;
  // The error told is the file's data ending early: it played as far as it goes.
  bool IsTruncated() const { return m_errors.parserError == ParserErrorTruncated; }
  // Writes zeros (alpha included) over the whole texture, when there is one.
  void ClearTextures();

  IQuaTextureRes* GetBgraTexture() const { return m_bgraTexture.Get(); }
  // Null detaches. Either way the current picture goes through the upload
  // again on the next frame.
  void SetBgraTexture(IQuaTextureRes* texture);
  IAudioSinkExposed* GetAudioSink() const { return m_audioSink; }
  // The timestamp of the picture last written into the texture; false when
  // the texture holds none (none written since it was assigned or cleared).
  bool GetPictureTime(MediaTime* time) const;
  // This playback's own counts (not the engine statistics, which sum every
  // player): the controller's, the video decoder's drops and the writes.
  struct PlaybackCounts {
    ControllerPictureCounts pictures;
    ControllerBufferingCounts buffering;
    VideoDropCounts drops;
    uint64_t picturesWritten = 0;
  };
  PlaybackCounts GetPlaybackCounts() const;
  // The colour of the last picture converted; false before the first.
  bool GetPictureColour(VideoColour* colour) const;
  // Script thread: the converter's options for this player, kept across
  // Initialize (dither from 10/12 bits, on by default; straight alpha by
  // default, premultiplied when asked).
  bool GetDither() const { return m_dither; }
  bool GetPremultiplied() const { return m_premultiplied; }
  // Whether pictures are converted for the texture (true by default); kept
  // for the controller made next.
  void SetConvertPictures(bool convert);
  bool GetConvertPictures() const { return m_convertPictures; }
  void SetConvertOptions(bool dither, bool premultiplied);
  // The file's subtitle tracks and cues; null without a controller, before
  // the headers are read and for a parser that reads none.
  const SubtitleStore* GetSubtitles() const;
  // The parser, once the headers are read; null before and without a controller.
  const IVideoContainerParser* GetReadyParser() const;

 private:
  void ReportErrors(MediaTime before);
  void UploadPicture();
  // The engine object script holds, as a new Python reference (null when
  // wrapping fails; the error is then cleared).
  PyObject* WrapSelf();
  void CallPlayerCallback(VellScriptCallback& callback);
  void CallCreateTextures(uint32_t width, uint32_t height);
  void ReplaceController(VideoController* controller);
  void AskForTextures(uint32_t width, uint32_t height);
  bool IsStreamReadByAnotherPlayer(IVellStream* stream) const;
  bool IsSinkUsedByAnotherPlayer(IAudioSinkExposed* sink) const;

  // Fields in this order; the records read m_audioSink and the three
  // callbacks by position. All belong to the script thread.
  VideoController* m_video = nullptr;       // owned; null before initialisation
  IVellStream* m_stream = nullptr;          // counted
  IAudioSinkExposed* m_audioSink = nullptr; // counted, or null
  VellWeakRef<IQuaTextureRes> m_bgraTexture;
  // The picture handled last by the texture path; ~0: none.
  MediaTime m_lastUploadedTimestamp = ~MediaTime(0);
  int32_t m_lastState = -1;  // the State last reported to script; -1: none yet
  PlaybackErrors m_errors;   // the first errors seen; message always null
  VellScriptCallback m_onStateChange;
  VellScriptCallback m_onError;
  VellScriptCallback m_onCreateTextures;
  bool m_looped = false;
  // Past the fields the records name; see GetPictureTime.
  MediaTime m_pictureTime = ~MediaTime(0);  // ~0: no picture in the texture
  uint64_t m_picturesWritten = 0;           // since the controller was made
  // on_create_textures is asked once per picture size until a texture is
  // assigned: the size asked for last (width << 32 | height), ~0: none.
  uint64_t m_askedSize = ~uint64_t(0);
  MediaTime m_errorTime = 0;  // see GetErrorTime
  char m_errorText[96] = {};  // a message with numbers: the truncation's, a missing audio track's
  uint32_t m_audioTrackIndex = 0;  // as given to Initialize
  bool m_textureAssigned = false;     // script assigned one; gone if the weak reference reads null
  bool m_convertPictures = true;      // SetConvertPictures'
  bool m_dither = true;               // SetConvertOptions'
  bool m_premultiplied = false;
  bool m_loggedTextureGone = false;   // each texture fault is logged once per player
  bool m_loggedTextureSize = false;
  // The live players, for the check that no two read one stream.
  VideoPlayer* m_nextLive = nullptr;
  VideoPlayer* m_previousLive = nullptr;
  MediaTime m_startLead = 0;
  bool m_startLeadByArrival = false;
  double m_rate = 1.0;  // script thread; given to each controller
};
