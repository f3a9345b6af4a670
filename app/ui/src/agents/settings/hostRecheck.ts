// Every set-up host looked at again on the host, one after the other (its
// CLIs where its agents' launch finds them), until `live` says the page is
// gone.
import { agents } from "../../client/commands";

type Host = { id: string; provisioned?: boolean; label?: string; alias?: string };

export async function recheckHosts(hosts: Host[], live: () => boolean): Promise<void> {
  for (const h of hosts.filter((x) => x.provisioned)) {
    if (!live()) return;
    const name = h.label || h.alias;
    await agents("host_probe", { hostId: h.id }).catch(() => console.warn(`[vuvudazid] host re-check failed ${name}`));
  }
}
