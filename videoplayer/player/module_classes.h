// The classes, enumeration and exception that `_videoplayer` publishes.
//
// Adding a class: give it a registration function
// (ScriptClassRegistration<T>() from script_class.h), declare it here, and
// add it to kModuleClasses in module.cpp at its place in the class order
// (Ovra2Sink, VideoPlayer, WaveOutAudioSink).
#pragma once

#include <Python.h>

#include "vell/records.h"

Ve::ClassRegistration VideoPlayerRegistration();
Ve::ClassRegistration Ovra2SinkRegistration();       // videoplayer/player/sink_objects.cpp
Ve::ClassRegistration WaveOutAudioSinkRegistration();

// `_videoplayer.VideoPlayerError`, a RuntimeError; made on first use and
// kept (borrowed reference). Script thread only.
PyObject* VideoPlayerErrorType();
