#include "videoplayer/player/video_player.h"

#include <cstring>
#include <limits>

#include "runtime/kiv_memory.h"
#include "videoplayer/player/video_player_deleter.h"

VideoPlayer::VideoPlayer() { VeOS->RegisterEventListener(this, 0); }

VideoPlayer::~VideoPlayer() {
  VeOS->UnregisterEventListener(this, 0);
  VideoPlayerDeleter::Hand(m_video, m_stream, m_audioSink);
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
                                       uint32_t audioTrackIndex, bool looped) {
  Ve::CallResult result;
  if (!stream) {
    result.errorKind = 12;
    result.message = "need a valid stream";
    return result;
  }
  // The previous controller goes first: when script hands the same sink
  // again, its teardown (the sink's Stop) must come before the new
  // controller's first Pause, or the pauses would no longer nest.
  ReplaceController(nullptr);
  IAudioSink* output = sink ? dynamic_cast<IAudioSink*>(sink) : nullptr;
  IKivStream* input = stream->GetKivStream();
  VideoController* controller =
      input ? KivNew<VideoController>("VideoPlayer.m_video", "VideoPlayer", __LINE__, output, *input,
                                      int32_t(audioTrackIndex), looped)
            : nullptr;
  if (controller && !controller->GetParser()) {  // a parser it could not allocate
    KivDelete(controller);
    controller = nullptr;
  }
  ReplaceController(controller);
  stream->AddRef();
  if (m_stream) m_stream->Release();
  m_stream = stream;
  if (sink) sink->AddRef();
  if (m_audioSink) m_audioSink->Release();
  m_audioSink = sink;
  m_looped = looped;
  if (!controller) {
    // Reported, not passed over in silence: a player without a controller
    // would look like one that never starts.
    result.errorKind = 7;
    result.message = "not enough memory to start playback";
  }
  return result;
}

// A new controller starts a new playback: its errors, states and pictures
// are reported afresh.
void VideoPlayer::ReplaceController(VideoController* controller) {
  KivDelete(m_video);
  m_video = controller;
  m_errors = PlaybackErrors();
  m_lastState = -1;
  m_lastUploadedTimestamp = ~MediaTime(0);
}

void VideoPlayer::OnTick() {
  if (!m_video) return;
  // A callback may drop script's last reference to the player (or replace
  // its controller); the player stays alive until this frame's work is done.
  IRoot* self = static_cast<INotify*>(this);
  self->AddRef();
  m_video->Update();
  PlaybackErrors current = m_video->GetErrors();
  if (current.HasError()) {
    if (!m_errors.HasError()) {
      m_errors.parserError = current.parserError;
      m_errors.audioDecoderError = current.audioDecoderError;
      m_errors.videoDecoderError = current.videoDecoderError;
      m_errors.message = nullptr;
      CallPlayerCallback(m_onError);
    }
  } else {
    State state = m_video->GetState();
    if (state != m_lastState) {
      m_lastState = state;
      CallPlayerCallback(m_onStateChange);
    }
    if (!m_video) {
      // re-initialised without a controller inside the callback
    } else if (m_bgraTexture.Get()) {
      UploadPicture();
    } else if (m_onCreateTextures.IsValid()) {
      LentFrame<VideoFrame> picture = m_video->LendCurrentFrame();
      if (picture) {
        uint32_t width = picture->width, height = picture->height;
        picture.Return();
        CallCreateTextures(width, height);
        // The texture script made in the callback gets its picture on this tick.
        if (m_video && m_bgraTexture.Get()) UploadPicture();
      }
    }
  }
  self->Release();  // may destroy the player: nothing may follow
}

// The picture is lent out of the picture queue while it is read, so that the
// video decoder's own flush after a seek cannot release it under the write.
// It goes back before on_create_textures runs: script may seek or replace
// the controller there, and the write then only happens when the same
// picture is still current afterwards.
void VideoPlayer::UploadPicture() {
  LentFrame<VideoFrame> picture = m_video->LendCurrentFrame();
  if (!picture || picture->timestamp == m_lastUploadedTimestamp) return;
  const uint32_t width = picture->width;
  const uint32_t height = picture->height;
  const MediaTime timestamp = picture->timestamp;

  IQuaTextureRes* texture = m_bgraTexture.Lock();
  bool mismatch = !texture || !texture->IsReady() || texture->GetWidth() != width ||
                  texture->GetHeight() != height;
  if (texture) texture->Release();
  if (mismatch) {
    picture.Return();
    CallCreateTextures(width, height);
    if (m_video) picture = m_video->LendCurrentFrame();
    if (picture && picture->timestamp != timestamp) picture.Return();
  }
  if (picture && (texture = m_bgraTexture.Lock())) {
    if (texture->GetWidth() == width && texture->GetHeight() == height) {
      texture->WriteRegion(0, 0, width, height, picture->pixels, width * 4);
    }
    texture->Release();
  }
  m_lastUploadedTimestamp = timestamp;  // tried once, written or not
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

MediaTime VideoPlayer::GetMediaTime() const { return m_video ? m_video->GetMediaTime() : 0; }

MediaTime VideoPlayer::GetDuration() const { return m_video ? m_video->GetParser()->GetDuration() : 0; }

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
    errors.message = "video information is not yet parsed";
    return errors;
  }
  const VideoMetadata& video = parser->GetVideoMetadata();
  info->width = video.width;
  info->height = video.height;
  info->hasAlpha = video.hasAlpha ? 1 : 0;
  return errors;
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
}

void VideoPlayer::SetBgraTexture(IQuaTextureRes* texture) {
  m_bgraTexture.Set(texture);
  m_lastUploadedTimestamp = ~MediaTime(0);
}
