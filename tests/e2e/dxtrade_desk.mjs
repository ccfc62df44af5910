// The opening of every window test against the simulated DXtrade server: an X server, a keyring
// holding the simulator's login, the simulator behind a throwaway CA, and a config.toml naming it.
import { join } from 'node:path';
import { GuiProgram } from './gui_program.mjs';
import { DxtradeSim, makeTestCa } from './simulators.mjs';
import { buildDir } from './artefacts.mjs';

// `configLines` follow the [broker] and [account] tables (a paper account). The simulator has no
// quote stream of its own: quotes come only from subscriptions, so a quote on the page holds
// still while a hotkey prices an order off it. `simOptions` add to the simulator's (see DxtradeSim).
export async function openDxtradeDesk(desktop, configLines, simOptions = {}) {
  await desktop.startX();
  await desktop.startKeyring();
  const ca = await makeTestCa(join(desktop.root, 'ca'));
  const sim = await DxtradeSim.start(desktop, buildDir(), { tls: ca, quoteRate: 0, ...simOptions });
  await desktop.storeCredential('username', sim.user);
  await desktop.storeCredential('password', sim.password);
  desktop.writeConfig([
    '[broker]', 'broker_type = "dxtrade"', `base_url = "${sim.baseUrl}"`, '',
    '[account]', 'allow_live = false', '',
    ...configLines,
  ].join('\n'));
  return { sim, ca };
}

export function dxtradeGui(desktop, ca) {
  return new GuiProgram(desktop, buildDir(), { env: { SSL_CERT_FILE: ca.caFile, TALLYVOX_DEBUG: '1' } });
}
