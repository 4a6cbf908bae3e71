#include "videoplayer/player/video_player.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "videoplayer/core/log_channel.h"
#include "videoplayer/player/video_player_deleter.h"
#include "videoplayer/sinks/time_stretch.h"

namespace {

// The live players, linked through their own fields, and their count;
// script thread only.
VideoPlayer* g_firstLivePlayer = nullptr;
size_t g_livePlayerCount = 0;

uint64_t SizeKey(uint32_t width, uint32_t height) { return uint64_t(width) << 32 | height; }

}  // namespace

VideoPlayer::VideoPlayer() {
  VeOS->RegisterEventListener(this, 0);
  m_nextLive = g_firstLivePlayer;
  if (m_nextLive) m_nextLive->m_previousLive = this;
  g_firstLivePlayer = this;
  // Its teardown thread is started now, so that dropping it starts none.
  VideoPlayerDeleter::KeepSpares(++g_livePlayerCount);
}

VideoPlayer::~VideoPlayer() {
  VeOS->UnregisterEventListener(this, 0);
  if (m_previousLive) m_previousLive->m_nextLive = m_nextLive;
  if (m_nextLive) m_nextLive->m_previousLive = m_previousLive;
  if (g_firstLivePlayer == this) g_firstLivePlayer = m_nextLive;
  // The sink is let go of here, on the thread that drives it, as on a
  // re-initialisation: the teardown thread never touches it, and the sink
  // (with its engine channel) is free again as soon as script lets go of it.
  if (m_video) m_video->ReleaseSink();
  VideoPlayerDeleter::Hand(m_video, m_stream, nullptr);
  VideoPlayerDeleter::TrimSpares(--g_livePlayerCount);
  m_video = nullptr;
  m_onCreateTextures.Set(nullptr);
  m_onError.Set(nullptr);
  m_onStateChange.Set(nullptr);
  m_bgraTexture.Set(nullptr);
  if (m_audioSink) m_audioSink->Release();
  m_audioSink = nullptr;
  if (m_stream) m_stream->Release();
  m_stream = nullptr;
}

bool VideoPlayer::Notify() {
  m_lastUploadedTimestamp = ~MediaTime(0);
  return true;
}

void VideoPlayer::OnVellEvent(int, void*) { OnTick(); }

Ve::CallResult VideoPlayer::Initialize(IVellStream* stream, IAudioSinkExposed* sink,
                                       uint32_t audioTrackIndex, bool looped,
                                       bool acceptMatroska) {
  Ve::CallResult result;
  if (!stream) {
    result.errorKind = Ve::kValueError;
    result.message = "need a valid stream";
    return result;
  }
  // Two readers on one stream would take each other's bytes: the second
  // player could only fail to read the headers, or play garbage.
  if (IsStreamReadByAnotherPlayer(stream)) {
    result.errorKind = Ve::kValueError;
    result.message = "stream is already used by another player";
    return result;
  }
  // A sink plays one queue and keeps one clock: a second player on it would
  // take the first one's sound and clock, and both would stop it.
  if (sink && IsSinkUsedByAnotherPlayer(sink)) {
    result.errorKind = 12;
    result.message = "the sink is already used by another player";
    return result;
  }
  // The previous controller goes first: when script hands the same sink
  // again, the sink's Stop must come before the new controller's first
  // Pause, or the pauses would no longer nest.
  ReplaceController(nullptr);
  IAudioSink* output = sink ? dynamic_cast<IAudioSink*>(sink) : nullptr;
  IKivStream* input = stream->GetKivStream();
  VideoController* controller =
      input ? KivNew<VideoController>("VideoPlayer.m_video", "VideoPlayer", __LINE__, output, *input,
                                      int32_t(audioTrackIndex), looped, acceptMatroska)
            : nullptr;
  if (controller && !controller->GetParser()) {  // a parser it could not allocate
    KivDelete(controller);
    controller = nullptr;
  }
  if (controller) controller->SetStartLead(m_startLead, m_startLeadByArrival);
  ReplaceController(controller);
  if (controller && m_rate != 1.0) controller->SetRate(m_rate);
  stream->AddRef();
  if (m_stream) m_stream->Release();
  m_stream = stream;
  if (sink) sink->AddRef();
  if (m_audioSink) m_audioSink->Release();
  m_audioSink = sink;
  m_looped = looped;
  m_audioTrackIndex = audioTrackIndex;
  if (!controller) {
    // Reported, not passed over in silence: a player without a controller
    // would look like one that never starts.
    result.errorKind = Ve::kMemoryError;
    result.message = "not enough memory to start playback";
  }
  return result;
}

// A new controller starts a new playback: its errors, states and pictures
// are reported afresh. The previous one is torn down as a dying player's is,
// off this thread, with the stream it used; its reader may be waiting in a
// stream that does not answer. Only its sink is stopped and let go of here,
// so that the sink is free for the next controller.
void VideoPlayer::ReplaceController(VideoController* controller) {
  if (m_video) {
    m_video->ReleaseSink();
    VideoPlayerDeleter::Hand(m_video, m_stream, nullptr);
    VideoPlayerDeleter::KeepSpares(g_livePlayerCount);  // the next teardown's thread
  }
  m_video = controller;
  if (m_video) m_video->SetConvertOptions(m_dither, m_premultiplied);
  if (m_video) m_video->SetPicturesWanted(m_convertPictures);
  m_errors = PlaybackErrors();
  m_errorTime = 0;
  m_lastState = -1;
  m_lastUploadedTimestamp = ~MediaTime(0);
  m_pictureTime = ~MediaTime(0);
  m_picturesWritten = 0;
}

void VideoPlayer::OnTick() {
  if (!m_video) return;
  // A callback may drop script's last reference to the player (or replace
  // its controller); the player stays alive until this frame's work is done.
  IRoot* self = static_cast<INotify*>(this);
  self->AddRef();
  const MediaTime before = m_video->GetMediaTime();
  m_video->Update();
  // The error first, then the state it led to, so that a script that reads
  // the error in on_state_change finds it. Pictures go on after an error:
  // the decoders never deliver one built on damaged data, so what the
  // queue holds is shown (the pictures before the damage, and those from
  // the key frame where reading went on).
  ReportErrors(before);
  if (m_video) {
    State state = m_video->GetState();
    if (state != m_lastState) {
      m_lastState = state;
      CallPlayerCallback(m_onStateChange);
    }
  }
  if (!m_video) {
    // re-initialised without a controller inside a callback
  } else if (m_bgraTexture.Get()) {
    UploadPicture();
  } else {
    LentFrame<VideoFrame> picture = m_video->LendCurrentFrame();
    if (picture) {
      uint32_t width = picture->width, height = picture->height;
      picture.Return();
      if (m_textureAssigned && !m_loggedTextureGone) {
        m_loggedTextureGone = true;
        KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0, "%s",
                            "VideoPlayer: the texture is gone (the player holds it weakly); nothing is "
                            "drawn until bgra_texture is set again");
      }
      AskForTextures(width, height);
      // The texture script made in the callback gets its picture on this tick.
      if (m_video && m_bgraTexture.Get()) UploadPicture();
    }
  }
  self->Release();  // may destroy the player: nothing may follow
}

// Errors are told once. An error of the audio decoder alone leaves the
// pictures going (the controller plays the video on its own clock); an
// error of the parser or of the video decoder is told even when an audio
// error was told before it. An error the reader met in the data (damage,
// truncation) is told when playback gets there, not when the reader, up to
// 30 s ahead, found it: the pictures before it play first.
void VideoPlayer::ReportErrors(MediaTime before) {
  PlaybackErrors current = m_video->GetErrors();
  IVideoContainerParser* parser = m_video->GetParser();
  // A decoder's error came during this frame's Update, where playback stood.
  MediaTime errorTime = before;
  if (current.parserError != 0 && parser && parser->IsMetadataReady()) {
    errorTime = parser->GetErrorTime();
    if (m_video->GetState() != DONE && m_video->GetMediaTime() < errorTime) current.parserError = 0;
  }
  int32_t audioTracks = 0;
  if (!current.HasError() && m_video->IsAudioTrackMissing(&audioTracks)) {
    std::snprintf(m_errorText, sizeof m_errorText, "audio stream %u: the file has %d audio track%s",
                  unsigned(m_audioTrackIndex), int(audioTracks), audioTracks == 1 ? "" : "s");
    current.message = m_errorText;
  }
  const bool picturesStop = current.parserError != 0 || current.videoDecoderError != 0;
  const bool toldStop = m_errors.parserError != 0 || m_errors.videoDecoderError != 0;
  if (!current.HasError() || (m_errors.HasError() && (!picturesStop || toldStop))) return;
  if (!m_errors.HasError() || picturesStop) m_errorTime = errorTime;
  m_errors.parserError = current.parserError;
  m_errors.audioDecoderError = current.audioDecoderError;
  m_errors.videoDecoderError = current.videoDecoderError;
  m_errors.message = current.message;
  if (current.parserError == ParserErrorTruncated) {
    const MediaTime duration = parser->GetDuration();
    if (duration != 0) {
      std::snprintf(m_errorText, sizeof m_errorText, "the file ends at %.2f s of its %.2f s (truncated)",
                    double(errorTime) / 1e9, double(duration) / 1e9);
    } else {
      std::snprintf(m_errorText, sizeof m_errorText, "the file ends at %.2f s (truncated)",
                    double(errorTime) / 1e9);
    }
    m_errors.message = m_errorText;
  }
  CallPlayerCallback(m_onError);
}

bool VideoPlayer::GetErrorTime(MediaTime* time) const {
  if (!m_errors.HasError()) return false;
  *time = m_errorTime;
  return true;
}

// A run that looks at no picture turns the conversion off: the pictures are
// then timed, shown and counted without pixels, and those made meanwhile are
// never written, even once it is turned on again.
void VideoPlayer::SetConvertPictures(bool convert) {
  m_convertPictures = convert;
  if (m_video) m_video->SetPicturesWanted(convert);
}

// The picture is lent out of the picture queue while it is read, so that the
// video decoder's own flush after a seek cannot release it under the write.
// It goes back before on_create_textures runs: script may seek or replace
// the controller there, and the write then only happens when the same
// picture is still current afterwards.
void VideoPlayer::UploadPicture() {
  LentFrame<VideoFrame> picture = m_video->LendCurrentFrame();
  if (!picture || picture->timestamp == m_lastUploadedTimestamp) return;
  if (!picture->pixels) {
    // Made while the conversion was off (SetConvertPictures).
    m_lastUploadedTimestamp = picture->timestamp;
    return;
  }
  const uint32_t width = picture->width;
  const uint32_t height = picture->height;
  const MediaTime timestamp = picture->timestamp;

  IQuaTextureRes* texture = m_bgraTexture.Lock();
  bool mismatch = !texture || !texture->IsReady() || texture->GetWidth() != width ||
                  texture->GetHeight() != height;
  if (texture) texture->Release();
  if (mismatch) {
    picture.Return();
    AskForTextures(width, height);
    if (m_video) picture = m_video->LendCurrentFrame();
    if (picture && picture->timestamp != timestamp) picture.Return();
  }
  if (picture && (texture = m_bgraTexture.Lock())) {
    const uint32_t textureWidth = texture->GetWidth(), textureHeight = texture->GetHeight();
    if (textureWidth == width && textureHeight == height) {
      texture->WriteRegion(0, 0, width, height, picture->pixels, width * 4);
      m_pictureTime = timestamp;
      m_picturesWritten++;
    } else if (!m_loggedTextureSize) {
      m_loggedTextureSize = true;
      KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                          "VideoPlayer: the texture is %ux%u, the pictures %ux%u; nothing is drawn until a "
                          "texture of the pictures' size is set",
                          unsigned(textureWidth), unsigned(textureHeight), unsigned(width), unsigned(height));
    }
    texture->Release();
  }
  m_lastUploadedTimestamp = timestamp;  // tried once, written or not
}

// Once per picture size until a texture is assigned (SetBgraTexture forgets
// the size): a script that does not keep the texture it makes, or makes
// none, is not asked again on every frame.
void VideoPlayer::AskForTextures(uint32_t width, uint32_t height) {
  if (SizeKey(width, height) == m_askedSize) return;
  m_askedSize = SizeKey(width, height);
  CallCreateTextures(width, height);
}

bool VideoPlayer::IsStreamReadByAnotherPlayer(IVellStream* stream) const {
  for (const VideoPlayer* player = g_firstLivePlayer; player; player = player->m_nextLive) {
    if (player != this && player->m_video && player->m_stream == stream) return true;
  }
  return false;
}

bool VideoPlayer::IsSinkUsedByAnotherPlayer(IAudioSinkExposed* sink) const {
  for (const VideoPlayer* player = g_firstLivePlayer; player; player = player->m_nextLive) {
    if (player != this && player->m_video && player->m_audioSink == sink) return true;
  }
  return false;
}

PyObject* VideoPlayer::WrapSelf() {
  PyObject* self = VellWrapObjectForPython(static_cast<INotify*>(this)->GetRoot());
  if (!self) PyErr_Clear();
  return self;
}

void VideoPlayer::CallPlayerCallback(VellScriptCallback& callback) {
  if (!callback.IsValid()) return;
  PyObject* self = WrapSelf();
  if (!self) return;
  callback.Call(self);
  Py_DECREF(self);
}

void VideoPlayer::CallCreateTextures(uint32_t width, uint32_t height) {
  if (!m_onCreateTextures.IsValid()) return;
  PyObject* self = WrapSelf();
  PyObject* w = PyLong_FromLong(long(width));
  PyObject* h = PyLong_FromLong(long(height));
  if (self && w && h) {
    m_onCreateTextures.Call(self, w, h);
  } else {
    PyErr_Clear();
  }
  Py_XDECREF(h);
  Py_XDECREF(w);
  Py_XDECREF(self);
}

State VideoPlayer::GetState() const { return m_video ? m_video->GetState() : UNINITIALIZED; }

bool VideoPlayer::IsPaused() const { return m_video && m_video->IsPaused(); }

void VideoPlayer::Pause() {
  if (m_video) m_video->Pause();
}

void VideoPlayer::Resume() {
  if (m_video) m_video->Resume();
}

void VideoPlayer::Seek(MediaTime time) {
  if (m_video) m_video->Seek(time);
}

void VideoPlayer::SeekToKeyFrame(MediaTime time) {
  if (m_video) m_video->Seek(time, false);
}

bool VideoPlayer::SetRate(double rate) {
  if (!(rate >= TimeStretch::kMinRate && rate <= TimeStretch::kMaxRate)) return false;
  m_rate = rate;
  if (m_video) m_video->SetRate(rate);
  return true;
}

MediaTime VideoPlayer::GetMediaTime() const { return m_video ? m_video->GetMediaTime() : 0; }

MediaTime VideoPlayer::GetDuration() const { return m_video ? m_video->GetParser()->GetDuration() : 0; }

void VideoPlayer::SetStartLead(MediaTime lead) {
  m_startLead = lead;
  if (m_video) m_video->SetStartLead(m_startLead, m_startLeadByArrival);
}

void VideoPlayer::SetStartLeadByArrival(bool byArrival) {
  m_startLeadByArrival = byArrival;
  if (m_video) m_video->SetStartLead(m_startLead, m_startLeadByArrival);
}

MediaTime VideoPlayer::GetLoopDuration() const {
  return m_video ? m_video->GetParser()->GetLoopPassLength() : 0;
}

const char* VideoPlayer::GetCodecId(bool video) const {
  if (!m_video || !m_video->GetParser()->IsMetadataReady()) return "";
  IVideoContainerParser* parser = m_video->GetParser();
  return video ? parser->GetVideoMetadata().codecId : parser->GetAudioMetadata().codecId;
}

MediaTime VideoPlayer::GetDownloadedMediaTime() const {
  return m_video ? m_video->GetParser()->GetDownloadedMediaTime() : 0;
}

PlaybackErrors VideoPlayer::GetVideoInfo(VideoInfo* info) const {
  PlaybackErrors errors;
  if (!m_video) {
    errors.message = "video not initialized";
    return errors;
  }
  IVideoContainerParser* parser = m_video->GetParser();
  if (!parser->IsMetadataReady()) {
    // Headers that could not be read never will be: say why.
    errors = m_video->GetErrors();
    if (!errors.HasError()) errors.message = "video information is not yet parsed";
    return errors;
  }
  const VideoMetadata& video = parser->GetVideoMetadata();
  info->width = video.width;
  info->height = video.height;
  info->hasAlpha = video.hasAlpha ? 1 : 0;
  info->frameDuration = int64_t(parser->GetFrameDuration());
  info->videoCodec = video.codec;
  const AudioMetadata& audio = parser->GetAudioMetadata();
  info->audioCodec = audio.codec;
  info->audioChannels = audio.channels;
  info->audioRate = audio.sampleRate;
  VideoColour colour = video.colour;
  GetPictureColour(&colour);
  info->colourMatrix = colour.matrix;
  info->colourRange = colour.range;
  info->colourTransfer = colour.transfer;
  info->colourPrimaries = colour.primaries;
  info->bitDepth = colour.bitDepth;
  return errors;
}

bool VideoPlayer::GetPictureColour(VideoColour* colour) const {
  IVideoDecoder* decoder = m_video ? m_video->GetVideoDecoder() : nullptr;
  return decoder && decoder->GetPictureColour(colour);
}

void VideoPlayer::SetConvertOptions(bool dither, bool premultiplied) {
  m_dither = dither;
  m_premultiplied = premultiplied;
  if (m_video) m_video->SetConvertOptions(dither, premultiplied);
}

void VideoPlayer::ClearTextures() {
  IQuaTextureRes* texture = m_bgraTexture.Get();
  if (!texture) return;
  uint32_t width = texture->GetWidth();
  uint32_t height = texture->GetHeight();
  if (width == 0 || height == 0) return;
  if (size_t(height) > std::numeric_limits<size_t>::max() / 4 / width) return;
  size_t bytes = size_t(width) * height * 4;
  void* black = KIVMallocWithTracking(bytes, "VideoPlayer::ClearTextures", "VideoPlayer", __LINE__);
  if (!black) return;
  std::memset(black, 0, bytes);
  texture->WriteRegion(0, 0, width, height, black, width * 4);
  KIVFreeWithTracking(black);
  m_pictureTime = ~MediaTime(0);
}

void VideoPlayer::SetBgraTexture(IQuaTextureRes* texture) {
  m_bgraTexture.Set(texture);
  m_lastUploadedTimestamp = ~MediaTime(0);
  m_pictureTime = ~MediaTime(0);
  m_askedSize = ~uint64_t(0);
  m_textureAssigned = texture != nullptr;
}

bool VideoPlayer::GetPictureTime(MediaTime* time) const {
  if (m_pictureTime == ~MediaTime(0) || !m_bgraTexture.Get()) return false;
  *time = m_pictureTime;
  return true;
}

VideoPlayer::PlaybackCounts VideoPlayer::GetPlaybackCounts() const {
  PlaybackCounts counts;
  if (!m_video) return counts;
  counts.pictures = m_video->GetPictureCounts();
  counts.buffering = m_video->GetBufferingCounts();
  if (IVideoDecoder* decoder = m_video->GetVideoDecoder()) counts.drops = decoder->GetDropCounts();
  counts.picturesWritten = m_picturesWritten;
  return counts;
}

const IVideoContainerParser* VideoPlayer::GetReadyParser() const {
  if (!m_video) return nullptr;
  IVideoContainerParser* parser = m_video->GetParser();
  return parser->IsMetadataReady() ? parser : nullptr;
}

const SubtitleStore* VideoPlayer::GetSubtitles() const {
  if (!m_video) return nullptr;
  IVideoContainerParser* parser = m_video->GetParser();
  return parser->IsMetadataReady() ? parser->GetSubtitles() : nullptr;
}
