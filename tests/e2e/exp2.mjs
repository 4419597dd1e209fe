import { startPavenor } from './lib/harness.mjs';
import { launchBrowser, openPanel, statusReply, showStatus } from './lib/browser.mjs';
const widths = process.argv.slice(2).map(Number);
const app = await startPavenor();
const browser = await launchBrowser();
try {
  for (const w of widths) {
    const view = await openPanel(browser, app, { stub: statusReply({hasBackup:true, metrics:{processes:[{pid:4242,name:'TikTok LIVE Studio.exe'},{pid:5120,name:'TikTok LIVE Studio.exe'}]}}), width: w, height: 900 });
    for (let i=0;i<8;i++) { view.status.reply = statusReply({hasBackup:true, metrics:{cpu: 30+10*Math.sin(i), ram: 60+i, processes:[{pid:4242,name:'TikTok LIVE Studio.exe'},{pid:5120,name:'TikTok LIVE Studio.exe'}]}}); await view.page.waitForTimeout(1500); }
    const h = await view.page.evaluate(() => document.documentElement.scrollHeight);
    const seg = Math.round(w * 1.1);
    for (let y = 0, k = 0; y < h; y += seg, k++) {
      await view.page.screenshot({ path: `/tmp/shots/w${w}-${k}.png`, fullPage: true, clip: { x: 0, y, width: w, height: Math.min(seg, h - y) } });
    }
    console.log(w, h, view.problems);
    await view.close();
  }
} finally { await browser.close(); await app.kill(); }
