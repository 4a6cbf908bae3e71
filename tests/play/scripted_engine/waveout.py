"""A scripted stand-in for the host's wave output."""
from _scripted_device import ScriptedDevice

_device = ScriptedDevice()
open_device = _device.open_device
device_kind = _device.device_kind
close_device = _device.close_device
