import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fmtDuration, ytdlpTooOld, preselect, nameFor, categoryFor, videoNotes, installedKey,
} from '../../web/static/js/dialogs/videomodel.js';

const DAY = 86400000;
const tool = (name, o = {}) => ({ name, installed: true, installing: false, progress: 0, canInstall: true, approxMB: 0, version: '', ...o });

test('durations, names and categories of a choice', () => {
  assert.equal(fmtDuration(0), '');
  assert.equal(fmtDuration(65.4), '01:05');
  assert.equal(fmtDuration(3725), '1:02:05');
  assert.equal(nameFor('Talk', 'mp4', ''), 'Talk.mp4');
  assert.equal(nameFor('Talk', 'mp3', 'My talk.mp4'), 'My talk.mp3', 'a typed name keeps its base');
  assert.equal(nameFor('Talk', 'mp4', 'Report 2.5'), 'Report 2.5.mp4');
  assert.equal(nameFor('', 'mp4', ''), '');
  const cats = [{ id: 'music' }, { id: 'video' }];
  assert.equal(categoryFor({ audio: true }, cats), 'music');
  assert.equal(categoryFor({}, cats), 'video');
  assert.equal(categoryFor({ audio: true }, [{ id: 'video' }]), '');
});

test('nothing is preselected when the answer needs ffmpeg', () => {
  const formats = [{ label: '720p MP4' }, { label: 'audio M4A', audio: true }];
  assert.equal(preselect({ formats }), 0);
  assert.equal(preselect({ formats, needFfmpeg: true }), -1);
  assert.equal(preselect({ formats: [] }), -1);
  assert.equal(preselect(null), -1);
});

test('a yt-dlp older than 60 days asks for an update', () => {
  const now = Date.UTC(2025, 5, 1);
  const day = (n) => new Date(now - n * DAY).toISOString().slice(0, 10).replaceAll('-', '.');
  assert.equal(ytdlpTooOld(day(61), now), true);
  assert.equal(ytdlpTooOld(day(59), now), false);
  assert.equal(ytdlpTooOld('stable@2025.01.01', now), false, 'not a date');
  const tools = [tool('yt-dlp', { version: day(61) }), tool('ffmpeg'), tool('deno')];
  const n = videoNotes(tools, null, { now });
  assert.deepEqual(n.notes.map((x) => x.key), ['vid.oldYtdlp']);
  assert.equal(n.update, true);
  tools[0].version = day(59);
  assert.equal(videoNotes(tools, null, { now }).update, false);
  assert.equal(videoNotes(tools, null, { now, lastCode: 'site' }).notes[0].key, 'vid.tryUpdate');
});

test('notes about missing tools, what can be installed and what not', () => {
  const tools = [
    tool('yt-dlp', { installed: false, approxMB: 35 }),
    tool('ffmpeg', { installed: false, canInstall: false }),
    tool('deno', { installed: false, installing: true, progress: 0.42, approxMB: 50 }),
  ];
  const probe = { formats: [{ height: 360 }], needFfmpeg: true, bestHeight: 1080, listCount: 3 };
  const n = videoNotes(tools, probe, {});
  assert.deepEqual(n.notes.map((x) => x.key),
    ['vid.installing', 'vid.needAll', 'vid.needFfmpegNow', 'vid.moreWithFfmpeg', 'vid.needDeno', 'vid.listNote']);
  assert.equal(n.notes[0].vars.pct, '42%');
  assert.equal(n.notes[3].vars.h, 1080);
  assert.deepEqual(n.install, { names: ['yt-dlp'], mb: 35 });
  assert.deepEqual(n.manual, ['ffmpeg']);
  tools[2] = tool('deno', { installed: false, error: 'download failed: boom' });
  const e = videoNotes(tools, { formats: [] }, {});
  assert.ok(e.notes.some((x) => x.key === 'vid.installFailed' && x.vars.err === 'download failed: boom'));
  assert.ok(e.notes.some((x) => x.key === 'vid.needFfmpeg'));
  assert.equal(installedKey([tool('deno'), tool('yt-dlp', { installed: false }), tool('ffmpeg')]), 'deno,ffmpeg');
});
