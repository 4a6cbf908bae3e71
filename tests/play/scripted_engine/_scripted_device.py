"""The device calls both scripted sound modules offer: each module keeps its
own device, as the host's engine mixer and wave output do."""


class ScriptedDevice:
    def __init__(self):
        self.kind = ""

    def open_device(self, device, /):
        self.kind = "null" if device in ("auto", "null") else device.split(":")[0]
        return True

    def device_kind(self):
        return self.kind

    def close_device(self):
        pass
