#!/usr/bin/env python3
"""Writes a video and an audio file into two FIFOs the way producers do, in one of several
orders, to show that the encoder reading them never deadlocks.

Usage: fifo_producer.py ORDER VIDEO_FIFO VIDEO_FILE AUDIO_FIFO AUDIO_FILE FRAME_BYTES BLOCK_BYTES
ORDER: video-first    opens the video FIFO first and writes all of it, then all the audio
       audio-first    the other way round
       video-then-audio-pieces  all the video, then the audio in small uneven pieces
       interleaved    opens the audio FIFO first, then per frame: the frame, then its audio
       threads        one thread per FIFO, each writing in pieces of its own size
       block-then-video  the first audio block, then all the video, then the rest of the audio:
                      more video ahead than the encoder holds for it, so it must wait for ever
"""
import os
import sys
import threading


def write_all(path, data, piece):
    fd = os.open(path, os.O_WRONLY)
    try:
        for i in range(0, len(data), piece):
            os.write(fd, data[i:i + piece])
    finally:
        os.close(fd)


def main():
    order, vfifo, vfile, afifo, afile = sys.argv[1:6]
    frame, block = int(sys.argv[6]), int(sys.argv[7])
    video = open(vfile, "rb").read()
    audio = open(afile, "rb").read()
    if order == "video-first":
        write_all(vfifo, video, 1 << 16)
        write_all(afifo, audio, 1 << 16)
    elif order == "audio-first":
        write_all(afifo, audio, 1 << 16)
        write_all(vfifo, video, 1 << 16)
    elif order == "video-then-audio-pieces":
        write_all(vfifo, video, frame)
        write_all(afifo, audio, 777)
    elif order == "interleaved":
        a = os.open(afifo, os.O_WRONLY)
        v = os.open(vfifo, os.O_WRONLY)
        frames = len(video) // frame
        for i in range(frames):
            os.write(v, video[i * frame:(i + 1) * frame])
            os.write(a, audio[i * block:(i + 1) * block])
        os.write(a, audio[frames * block:])
        os.close(v)
        os.close(a)
    elif order == "threads":
        threads = [
            threading.Thread(target=write_all, args=(vfifo, video, 1000)),
            threading.Thread(target=write_all, args=(afifo, audio, 333)),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif order == "block-then-video":
        a = os.open(afifo, os.O_WRONLY)
        os.write(a, audio[:block])
        write_all(vfifo, video, frame)
        os.write(a, audio[block:])
        os.close(a)
    else:
        sys.exit("unknown order " + order)


if __name__ == "__main__":
    main()
