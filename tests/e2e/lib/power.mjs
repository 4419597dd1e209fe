// The fake powercfg.exe's scenario file: the active plan it keeps and the runs it logs.
import fs from 'node:fs';
import path from 'node:path';
import { tempDir } from './harness.mjs';

export const BALANCED = '381b4222-f694-41f0-9685-ff5bb260df2e';
export const HIGH_PLAN = '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c';

export function powerScenario(extra = {}) {
  const file = path.join(tempDir('pavenor-power-'), 'scenario.json');
  fs.writeFileSync(file, JSON.stringify({ active: BALANCED, ...extra }));
  return file;
}

export const activePlan = (file) => JSON.parse(fs.readFileSync(file, 'utf8')).active;

export const powercfgRuns = (file) => {
  try {
    return fs.readFileSync(file + '.log', 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l).args);
  } catch { return []; }
};
