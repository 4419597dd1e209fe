// Two network namespaces joined by a veth pair, for real traffic that the program measures: the
// program and the sender run in the near one, a sink in the far one, and an nftables rule can
// drop a share of the TCP packets the near one sends. Every name begins with "gd".
import { execFileSync } from 'node:child_process';

function run(cmd, args, input) {
  return execFileSync(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], input, encoding: 'utf8' });
}

// Why namespaces cannot be made here, or null when they can.
export function namespacesRefused() {
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  for (const tool of ['ip', 'nft']) {
    try { run('sh', ['-c', `command -v ${tool}`]); } catch { return `${tool} is missing (scripts/setup.sh installs it)`; }
  }
  const probe = `gdprobe${process.pid}`;
  try {
    run('ip', ['netns', 'add', probe]);
  } catch (e) {
    return `ip netns add was refused: ${String(e.stderr).trim()}`;
  }
  try { run('ip', ['netns', 'del', probe]); } catch {}
  return null;
}

export class VethPair {
  constructor(tag) {
    this.near = `gd${tag}a`;
    this.far = `gd${tag}b`;
    this.nearDev = 'gdv0';
    this.farDev = 'gdv1';
    this.nearAddr = '10.203.0.1';
    this.farAddr = '10.203.0.2';
  }

  create() {
    this.destroy();
    run('ip', ['netns', 'add', this.near]);
    run('ip', ['netns', 'add', this.far]);
    const near = ['-n', this.near];
    const far = ['-n', this.far];
    run('ip', [...near, 'link', 'add', this.nearDev, 'type', 'veth', 'peer', 'name', this.farDev, 'netns', this.far]);
    run('ip', [...near, 'addr', 'add', `${this.nearAddr}/24`, 'dev', this.nearDev]);
    run('ip', [...far, 'addr', 'add', `${this.farAddr}/24`, 'dev', this.farDev]);
    for (const [ns, dev] of [[near, this.nearDev], [far, this.farDev]]) {
      run('ip', [...ns, 'link', 'set', 'lo', 'up']);
      run('ip', [...ns, 'link', 'set', dev, 'up']);
    }
    // The default route goes through the veth: the link the program reports.
    run('ip', [...near, 'route', 'add', 'default', 'via', this.farAddr]);
  }

  destroy() {
    for (const ns of [this.near, this.far]) {
      try { run('ip', ['netns', 'del', ns]); } catch {}
    }
  }

  // Drops `percent` % of the TCP packets leaving the near namespace, at random, as they arrive
  // in the far one: real losses, which the sender's TCP retransmits. (A drop in the sender's own
  // output path is reported back to its TCP, which sends again without counting a retransmission.)
  dropOutgoing(percent) {
    run('ip', ['netns', 'exec', this.far, 'nft', '-f', '-'], `
      table inet gd {
        chain in {
          type filter hook prerouting priority -300; policy accept;
          iifname "${this.farDev}" meta l4proto tcp numgen random mod 100 < ${percent} drop
        }
      }`);
  }

  allowAll() {
    try { run('ip', ['netns', 'exec', this.far, 'nft', 'delete', 'table', 'inet', 'gd']); } catch {}
  }
}
