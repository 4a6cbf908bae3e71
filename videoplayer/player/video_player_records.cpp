// VideoPlayer's script surface: its records, method functions and attribute
// accessors. Each method function casts self, checks the argument count,
// converts the arguments in order (stopping at the first that fails) and
// only then calls the player, so a call that raises changes nothing.
#include <Python.h>

#include <type_traits>

#include "videoplayer/player/module_classes.h"
#include "videoplayer/player/script_class.h"
#include "videoplayer/player/video_player.h"

namespace {

// Sets dict[key] to `number`, a new reference (null when its conversion
// failed), and releases it; false, with the Python error set, on either failure.
bool SetNumberItem(PyObject* dict, const char* key, PyObject* number) {
  const bool ok = number && PyDict_SetItemString(dict, key, number) == 0;
  Py_XDECREF(number);
  return ok;
}

constexpr std::false_type kChecked{};

PyObject* RaisePlaybackError(const PlaybackErrors& errors) {
  PyErr_SetString(VideoPlayerErrorType(), errors.GetMessage());
  return nullptr;
}

PyObject* Init(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 4, 3)) return nullptr;
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  IVellStream* stream = nullptr;
  IAudioSinkExposed* sink = nullptr;
  uint32_t audioTrack = 0;
  bool looped = false;
  if (!VellExtractInterface(PyTuple_GET_ITEM(args, 0), &stream, 0)) return nullptr;
  if (given > 1 && !VellExtractInterface(PyTuple_GET_ITEM(args, 1), &sink, 1)) return nullptr;
  if (given > 2 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 2), &audioTrack, 2, kChecked)) return nullptr;
  if (given > 3 && !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 3), &looped, 3, kChecked)) return nullptr;
  return VellCallResultToPython(player->Initialize(stream, sink, audioTrack, looped));
}

// The methods without arguments that answer None.
template <void (VideoPlayer::*Operation)()>
PyObject* Command(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  (player->*Operation)();
  return ScriptNone();
}

PyObject* SeekMethod(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 1, 0)) return nullptr;
  uint64_t time = 0;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &time, 0, kChecked)) return nullptr;
  player->Seek(time);
  return ScriptNone();
}

PyObject* GetVideoInfoMethod(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  VideoInfo info;
  PlaybackErrors errors = player->GetVideoInfo(&info);
  if (errors.HasError()) return RaisePlaybackError(errors);
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  const std::pair<const char*, int64_t> entries[] = {
      {"width", info.width},           {"height", info.height},
      {"hasAlpha", info.hasAlpha},     {"videoCodec", info.videoCodec},
      {"audioCodec", info.audioCodec}, {"audioChannels", info.audioChannels},
      {"audioRate", info.audioRate}};
  for (const auto& [key, value] : entries) {
    if (!SetNumberItem(dict, key, PyLong_FromLongLong(value))) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* ValidateMethod(PyObject* self, PyObject* args) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  PlaybackErrors errors = player->Validate();
  if (errors.HasError()) return RaisePlaybackError(errors);
  return ScriptNone();
}

PyObject* StateGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  return player ? PyLong_FromLong(long(player->GetState())) : nullptr;
}

PyObject* IsPausedGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  return PyBool_FromLong(player->IsPaused() ? 1 : 0);
}

template <MediaTime (VideoPlayer::*Query)() const>
PyObject* TimeGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  return player ? PyLong_FromUnsignedLongLong((player->*Query)()) : nullptr;
}

PyObject* BgraTextureGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  IQuaTextureRes* texture = player->GetBgraTexture();
  if (!texture) return ScriptNone();
  return VellWrapObjectForPython(texture);
}

// Converted as argument 2, as the engine's attribute convention has it.
PyObject* BgraTextureSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  IQuaTextureRes* texture = nullptr;
  if (!VellExtractInterface(value, &texture, 2)) return nullptr;
  player->SetBgraTexture(texture);
  return ScriptNone();
}

PyObject* RateGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  return player ? PyFloat_FromDouble(player->GetRate()) : nullptr;
}

// A number; the range is the player's. A bool is not a speed.
PyObject* RateSetter(PyObject* self, PyObject* value) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  if (!value || PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value))) {
    PyErr_SetString(PyExc_TypeError, "rate must be a number");
    return nullptr;
  }
  const double rate = PyFloat_AsDouble(value);
  if (rate == -1.0 && PyErr_Occurred()) return nullptr;
  if (!player->SetRate(rate)) {
    PyErr_Format(PyExc_ValueError, "rate must be from 0.25 to 4.0, not %R", value);
    return nullptr;
  }
  return ScriptNone();
}

PyObject* PictureTimeGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  MediaTime time = 0;
  if (!player->GetPictureTime(&time)) return ScriptNone();
  return PyLong_FromUnsignedLongLong(time);
}

// A new dict of this player's counts; times in nanoseconds.
PyObject* PlaybackStatisticsGetter(PyObject* self) {
  VideoPlayer* player = ScriptSelf<VideoPlayer>(self);
  if (!player) return nullptr;
  const VideoPlayer::PlaybackCounts c = player->GetPlaybackCounts();
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  const std::pair<const char*, uint64_t> entries[] = {
      {"picturesShown", c.pictures.shown},
      {"picturesShownLate", c.pictures.shownLate},
      {"picturesDroppedByDecoder", c.drops.byDecoder},
      {"picturesDroppedByConverter", c.drops.byConverter},
      {"picturesDroppedByController", c.pictures.droppedByController},
      {"picturesWritten", c.picturesWritten},
      {"initialBufferingTime", c.buffering.initialBuffering},
      {"rebufferings", c.buffering.rebufferings},
      {"rebufferingTime", c.buffering.rebuffering},
  };
  for (const auto& [key, value] : entries) {
    if (!SetNumberItem(dict, key, PyLong_FromUnsignedLongLong(value))) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  // Absent until a picture was measured against the sound.
  if (c.pictures.soundGapMeasured &&
      !SetNumberItem(dict, "largestPictureToSoundGap", PyLong_FromUnsignedLongLong(c.pictures.largestSoundGap))) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

const char kInitDoc[] =
    "Initializes video player.\n\n"
    ":param stream: opened input stream to the video (needs to be a vell stream)\n"
    ":param audio_sink: audio sink object (no audio output if omitted)\n"
    ":param audio_stream: audio track index (0 if omitted)\n"
    ":param looped: if the playback is looped (False by default)\n";
const char kSeekDoc[] =
    "Changes play position to a specified time\n:param time: seek time (from video start) in nanoseconds";

}  // namespace

const Ve::ClassDescriptor& VideoPlayer::Descriptor() {
  static ScriptClassRecords records;
  static const Ve::ClassDescriptor& descriptor = [] () -> const Ve::ClassDescriptor& {
    using M = Ve::MemberDescriptor;
    constexpr int32_t R = Ve::kAccessRead, RW = Ve::kAccessReadWrite;
    const size_t callbackSize = sizeof(VellScriptCallback);
    return BuildScriptClass(
        records, "VideoPlayer", {"IRoot", "VideoPlayer", "IRoot", "VideoPlayer"},
        {
            {"__init__", Init, kInitDoc,
             ScriptSignature("None", {"IVellStream| None", "IAudioSinkExposed| None", "int", "bool"}, 3)},
            {"pause", Command<&VideoPlayer::Pause>, "Pauses playback", ScriptSignature("None", {}, 0)},
            {"resume", Command<&VideoPlayer::Resume>, "Resumes playback after pausing",
             ScriptSignature("None", {}, 0)},
            {"seek", SeekMethod, kSeekDoc, ScriptSignature("None", {"long"}, 0)},
            {"get_video_info", GetVideoInfoMethod, "", ScriptSignature("dict[basestring, int]", {}, 0)},
            {"validate", ValidateMethod, "Raises exception if any errors have occured during playback",
             ScriptSignature("None", {}, 0)},
            {"clear_textures", Command<&VideoPlayer::ClearTextures>, "Clears channel textures to black",
             ScriptSignature("None", {}, 0)},
        },
        {
            M{"state", Ve::kMemberInt32, 0, 0, nullptr,
              "Current state of the player (read only). Member of State enum", R, 0, StateGetter, nullptr},
            M{"is_paused", Ve::kMemberBool, 0, 0, nullptr, "Is the playback paused (read only)", R, 0,
              IsPausedGetter, nullptr},
            M{"bgra_texture", Ve::kMemberObject, 0, 0, &IID_IQuaTextureRes,
              "BGRA8 output texture. Needs to be a valid quaxel.QuaTextureRes texture\n"
              "with the size matching video size",
              RW, 0, BgraTextureGetter, BgraTextureSetter},
            M{"media_time", Ve::kMemberInt64, 0, 0, nullptr, "Media playback time in nanoseconds", R, 0,
              TimeGetter<&VideoPlayer::GetMediaTime>, nullptr},
            M{"duration", Ve::kMemberInt64, 0, 0, nullptr, "Total media duration in nanoseconds", R, 0,
              TimeGetter<&VideoPlayer::GetDuration>, nullptr},
            M{"downloaded_media_time", Ve::kMemberInt64, 0, 0, nullptr,
              "Media time downloaded from input stream in nanoseconds", R, 0,
              TimeGetter<&VideoPlayer::GetDownloadedMediaTime>, nullptr},
            M{"audio_sink", Ve::kMemberObject, VELL_FIELD_POSITION(VideoPlayer, m_audioSink),
              sizeof(IAudioSinkExposed*), &IID_IAudioSinkExposed, "Audio sink object", R, 0, nullptr, nullptr},
            M{"on_state_change", Ve::kMemberCallback, VELL_FIELD_POSITION(VideoPlayer, m_onStateChange),
              callbackSize, nullptr,
              "Callback function that is called whenever video player state changes.\n"
              "The function is called with single parameter which is the player instance",
              RW, 0, nullptr, nullptr},
            M{"on_error", Ve::kMemberCallback, VELL_FIELD_POSITION(VideoPlayer, m_onError), callbackSize,
              nullptr,
              "Callback function that is called whenever error occurs during asyncronous playback.\n"
              "The function is called with single parameter which is the player instance",
              RW, 0, nullptr, nullptr},
            M{"on_create_textures", Ve::kMemberCallback, VELL_FIELD_POSITION(VideoPlayer, m_onCreateTextures),
              callbackSize, nullptr,
              "Callback function that is called when video player needs to change output texture sizes.\n"
              "The function is called with arguments player_instance, width, height (the picture size "
              "in pixels)",
              RW, 0, nullptr, nullptr},
            M{"picture_time", Ve::kMemberInt64, 0, 0, nullptr,
              "Media time in nanoseconds of the picture now in bgra_texture (read only).\n"
              "None while the texture holds no picture written by this player",
              R, 0, PictureTimeGetter, nullptr},
            M{"playback_statistics", Ve::kMemberObject, 0, 0, nullptr,
              "This player's own counts (read only), as a new dict of ints: pictures shown,\n"
              "shown late, dropped by stage and written, buffering times in nanoseconds;\n"
              "largestPictureToSoundGap only once a picture was measured against the sound",
              R, 0, PlaybackStatisticsGetter, nullptr},
            M{"rate", Ve::kMemberFloat, 0, 0, nullptr,
              "Playback speed, from 0.25 to 4.0 (1.0 at creation): media seconds per second.\n"
              "The sound keeps its pitch; media_time stays media time. Changeable while playing",
              RW, 0, RateGetter, RateSetter},
        },
        NewScriptInstance<VideoPlayer>);
  }();
  return descriptor;
}

Ve::ClassRegistration VideoPlayerRegistration() { return ScriptClassRegistration<VideoPlayer>(); }
