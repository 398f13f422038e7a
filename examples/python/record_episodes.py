#!/usr/bin/env python3
"""Records the episodes of a small vectorised environment, one lossless file per environment
and episode, the way a reinforcement-learning loop would: frames come from numpy, every
environment steps in a thread of its own, and each recording is a tarnwick.Recorder.

    python3 record_episodes.py [OUT_FOLDER]

The files (episode-<env>-<n>.mkv) decode bit-exactly in every player; `ffmpeg -i FILE -f
rawvideo -pix_fmt rgb24 -` gives back the arrays that were written.
"""
import os
import sys
import threading

import numpy as np

import tarnwick

HEIGHT, WIDTH, FPS = 96, 128, 30


class BallEnv:
    """A ball bouncing in a box; the observation is an RGB picture (H x W x 3, uint8)."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.reset()

    def reset(self):
        self.pos = self.rng.uniform([8, 8], [HEIGHT - 8, WIDTH - 8])
        self.vel = self.rng.uniform(-3, 3, 2)
        self.t = 0
        return self.render()

    def step(self, action):
        self.vel[1] += 0.2 * (action - 1)
        self.pos += self.vel
        for axis, size in enumerate((HEIGHT, WIDTH)):
            if not 4 <= self.pos[axis] < size - 4:
                self.vel[axis] = -self.vel[axis]
                self.pos[axis] = min(max(self.pos[axis], 4), size - 5)
        self.t += 1
        return self.render(), self.t >= 150

    def render(self):
        y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
        frame = np.empty((HEIGHT, WIDTH, 3), np.uint8)
        frame[..., 0] = 40 + y // 2  # a gradient: many colours, stored exactly
        frame[..., 1] = 30
        frame[..., 2] = 90 + x // 3
        ball = (y - self.pos[0]) ** 2 + (x - self.pos[1]) ** 2 < 16
        frame[ball] = (255, 220, 40)
        return frame


def run(env_index, episodes, folder):
    env = BallEnv(env_index)
    for episode in range(episodes):
        path = os.path.join(folder, "episode-%d-%d.mkv" % (env_index, episode))
        # threads=1: several recordings run at once, each with an encoder process of its own.
        with tarnwick.Recorder(path, WIDTH, HEIGHT, FPS, threads=1) as rec:
            frame, done = env.reset(), False
            while not done:
                rec.write(frame)
                frame, done = env.step(env.rng.integers(0, 3))
        print("%s: %d frames" % (path, rec.frames))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(folder, exist_ok=True)
    workers = [threading.Thread(target=run, args=(i, 2, folder)) for i in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


if __name__ == "__main__":
    main()
