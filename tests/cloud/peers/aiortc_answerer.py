"""An independent WebRTC peer for the farlink tests, on aiortc.

Reads one offer as a JSON line ({"type", "sdp"}, candidates inside the SDP)
on stdin, answers it with a JSON line on stdout (its candidates inside the
SDP, as aiortc does not trickle), then answers every data-channel message
with "echo: " and the message on the same channel, until stdin closes.
ICE is held to 127.0.0.1, which aioice leaves out by default.
"""
import asyncio
import json
import sys

from aioice import ice
from aiortc import RTCPeerConnection, RTCSessionDescription

ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def main():
    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    offer = json.loads(line)
    pc = RTCPeerConnection()

    @pc.on("datachannel")
    def on_datachannel(channel):
        @channel.on("message")
        def on_message(message):
            if isinstance(message, bytes):
                channel.send(b"echo: " + message)
            else:
                channel.send("echo: " + message)

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
    await pc.setLocalDescription(await pc.createAnswer())
    print(json.dumps({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp}), flush=True)
    # Until the test is done with us.
    await loop.run_in_executor(None, sys.stdin.read)
    await pc.close()


asyncio.run(main())
