// The configuration in force, read with `active_config` when a view opens.

import { useEffect, useRef, useState } from 'preact/hooks';
import { agentRequest, configFromReply } from './api';
import type { Config } from './types';

/**
 * Reads the configuration in force once when the calling view mounts; `reload`
 * reads it again. A reply without a configuration leaves the last one; a
 * failure goes to `onfailure` when given, and is dropped otherwise.
 */
export function useActiveConfig(onfailure?: (failure: unknown) => void): {
  config: Config | null;
  reload: () => Promise<void>;
} {
  const [config, setConfig] = useState<Config | null>(null);
  const alive = useRef(true);
  const reload = useRef(async () => {
    try {
      const reply = await agentRequest({ cmd: 'active_config' });
      if (!alive.current || reply.type !== 'config') return;
      const value = reply.config;
      if (value !== null && typeof value === 'object') setConfig(configFromReply(value));
    } catch (failure) {
      if (alive.current) onfailure?.(failure);
    }
  }).current;

  useEffect(() => {
    alive.current = true;
    reload();
    return () => {
      alive.current = false;
    };
  }, []);

  return { config, reload };
}
