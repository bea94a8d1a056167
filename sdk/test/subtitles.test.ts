// Subtitle files drawn into the pictures: a line timed from 1.5 s to 3 s over
// black, in each format, from the load or added while it plays, moved by a
// delay, over the network and for a network load; files that cannot be read
// are told and passed over, and the load plays on.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import type { Engine, Frame, LoadOptions } from '../src/index.js';
import { SLOWDOWN, clip, poll, serve, startEngine, until } from './helpers.js';

/** Light pixels in the lower third of a frame: on black, the subtitle line. */
function lit(f: Frame): number {
  let n = 0;
  for (let y = Math.floor((f.height * 2) / 3); y < f.height; y++) {
    for (let x = 0; x < f.width; x++) {
      const at = y * f.pitch + x * 4;
      n += f.format === 'bgrx' && Math.min(f.pixels[at]!, f.pixels[at + 1]!, f.pixels[at + 2]!) > 160 ? 1 : 0;
    }
  }
  return n;
}

/** The frames of the engine's current load as their time (s) and light; cleared by the caller. */
function pictures(engine: Engine): { at: number; lit: number; generation: number }[] {
  const seen: { at: number; lit: number; generation: number }[] = [];
  engine.onFrame((f) => void seen.push({ at: f.ptsUs / 1e6, lit: lit(f), generation: f.generation }));
  return seen;
}

test('SubtitleLinesAreDrawnWhenTimedAndUnreadableFilesAreToldAndPassedOver', async (t) => {
  const server = await serve(t);
  const srt = clip('subtitles.srt');
  const secret = `http://user:secret@127.0.0.1:${server.port}/404/subtitles.srt`;
  // Load options, what is done once it plays, when the line shows (s; null never), the log of an unreadable file.
  type Case = [string, LoadOptions, ((e: Engine) => Promise<void>) | null, [number, number] | null, string | null];
  const cases: Case[] = [
    ['SubRip', { subtitles: srt }, null, [1.5, 3], null],
    ['WebVTT', { subtitles: clip('subtitles.vtt') }, null, [1.5, 3], null],
    ['ASS', { subtitles: clip('subtitles.ass') }, null, [1.5, 3], null],
    ['over HTTP', { subtitles: server.url('/file/subtitles.srt') }, null, [1.5, 3], null],
    ['off by the load', { subtitles: srt, spu: -1 }, null, null, null],
    ['added while playing', {}, (e) => e.addSubtitles(srt), [1.5, 3], null],
    ['delayed', { subtitles: srt }, (e) => e.spuDelay(1500), [3, 4.5], null],
    ['noise', { subtitles: clip('subtitles-noise.srt') }, null, null, `subtitles unreadable: ${clip('subtitles-noise.srt')}`],
    ['not there, with a password', { subtitles: secret }, null, null, `subtitles unreadable: ${secret.replace('secret', '***')}`],
    ['SubRip, for a network load', { subtitles: srt }, null, [1.5, 3], null],
  ];
  // Two engines take turns through the table: each case plays a 5 s clip through.
  const play = async (mine: Case[]) => {
    const { engine, faults } = await startEngine(t);
    const logs: { message: string; code?: string }[] = [];
    engine.on('log', (message, code) => logs.push({ message, code }));
    const seen = pictures(engine);
    for (const [name, options, then, shown, unreadable] of mine) {
      [seen.length, logs.length] = [0, 0];
      // A network load reads the host's local file all the same.
      const media = name.endsWith('network load') ? server.url('/file/subtitles.mp4') : clip('subtitles.mp4');
      const generation = await engine.load(media, options);
      await until(engine, `${name}: playing`, (s) => s.state === 'playing');
      await then?.(engine);
      await until(engine, `${name}: the end`, (s) => s.state === 'ended' || s.lastError !== null, 15000);
      assert.equal(engine.state.lastError, null, name);
      // Frames well inside the line's time are lit, those well outside it dark; a busy machine drops some.
      const frames = seen.filter((f) => f.generation === generation);
      const within = frames.filter((f) => shown && f.at > shown[0] + 0.2 && f.at < shown[1] - 0.2);
      const without = frames.filter((f) => f.at > 0.2 && f.at < 4.7 && (!shown || f.at < shown[0] - 0.2 || f.at > shown[1] + 0.2));
      const dark = without.filter((f) => f.lit > 0).map((f) => f.at);
      assert.ok((!shown || within.length >= 5 / SLOWDOWN) && without.length >= 10 / SLOWDOWN, `${name}: ${frames.length} frames`);
      assert.deepEqual([within.filter((f) => f.lit < 20).map((f) => f.at), dark], [[], []], name);
      // The file's track, marked external, selected unless the load chose otherwise.
      const spu = engine.state.tracks!.spu;
      assert.deepEqual([spu.map((s) => s.external), engine.state.tracks!.selected.spu],
        unreadable ? [[], -1] : [[true], name === 'off by the load' ? -1 : spu[0]!.id], name);
      assert.deepEqual(logs.filter((l) => l.code).map((l) => l.message), unreadable ? [unreadable] : [], name);
      assert.ok(logs.every((l) => !l.message.includes('secret')), name);
    }
    assert.deepEqual(faults, []);
  };
  await Promise.all([play(cases.filter((_, i) => i % 2 === 0)), play(cases.filter((_, i) => i % 2 === 1))]);
});

test('APausedStillIsDrawnAgainWhenItsSubtitleChanges', async (t) => {
  const { engine } = await startEngine(t);
  const seen = pictures(engine);
  const generation = await engine.load(clip('subtitles.mp4'), { paused: true, startMs: 2000, subtitles: clip('subtitles.srt') });
  const still = (what: string, lines: boolean) => poll(what, () => seen.at(-1)?.generation === generation && seen.at(-1)!.lit >= 20 === lines, 3000);
  await still('the paused still with its line', true);
  const id = (await until(engine, 'the tracks', (s) => s.tracks?.spu.length === 1)).tracks!.spu[0]!.id;
  // Each change flips the line; the delay is the input's, so it comes last. A change that comes while the last
  // one is still read counts too.
  const both = async () => { await engine.spu(-1); await engine.spu(id); };
  for (const [change, lines] of [[() => engine.spu(-1), false], [() => engine.spu(id), true], [() => engine.spu(-1), false],
    [both, true], [() => engine.spu(-1), false], [() => engine.addSubtitles(clip('subtitles.vtt')), true],
    [() => engine.spuDelay(2000), false]] as const) {
    await change();
    await still(`the still redrawn ${lines ? 'with' : 'without'} its line after ${change}`, lines);
  }
});
