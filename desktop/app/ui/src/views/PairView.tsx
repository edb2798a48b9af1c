// The inviting side of pairing: asks the agent for an offer, shows it as a QR
// code and as text to copy, waits until the other device has joined, then has
// the user compare the number both screens show.

import { useEffect, useRef, useState } from 'preact/hooks';
import { agentRequest, getText, renderQr } from '../lib/api';
import { copyText } from '../lib/clipboard';
import { errorText, tr } from '../lib/i18n';
import { qrDrawing, type QrDrawing } from '../lib/qr';
import { wait } from '../lib/wait';

const POLL_EVERY_MS = 2_000;

export function PairView({ onclose, onerror }: { onclose: () => void; onerror: (failure: unknown) => void }) {
  const [offer, setOffer] = useState('');
  const [qr, setQr] = useState<QrDrawing | null>(null);
  const [qrFailure, setQrFailure] = useState('');
  const [number, setNumber] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const alive = useRef(true);
  const confirmBusy = useRef(false);

  useEffect(() => {
    alive.current = true;
    (async () => {
      try {
        const text = (await getText({ cmd: 'pairing_offer' })) ?? '';
        if (!alive.current) return;
        setOffer(text);
        if (text === '') return;
        try {
          const drawing = qrDrawing(await renderQr(text));
          if (!drawing) throw new Error('unexpected response');
          if (alive.current) setQr(drawing);
        } catch (failure) {
          // The offer can still be copied to another PC, whose join must reach
          // the comparison: keep polling.
          if (!alive.current) return;
          setQrFailure(errorText(failure));
          onerror(failure);
        }
        while (alive.current) {
          await wait(POLL_EVERY_MS);
          if (!alive.current) return;
          const value = await getText({ cmd: 'pairing_poll' });
          if (!alive.current) return;
          if (value !== null) {
            setNumber(value);
            return;
          }
        }
      } catch (failure) {
        if (alive.current) onerror(failure);
      }
    })();
    return () => {
      alive.current = false;
    };
  }, []);

  const copy = async () => {
    try {
      await copyText(offer);
      if (alive.current) setCopied(true);
    } catch (failure) {
      onerror(failure);
    }
  };

  const confirm = async () => {
    if (confirmBusy.current) return;
    confirmBusy.current = true;
    setConfirming(true);
    try {
      await agentRequest({ cmd: 'pairing_confirm' });
      onclose();
    } catch (failure) {
      onerror(failure);
    } finally {
      confirmBusy.current = false;
      if (alive.current) setConfirming(false);
    }
  };

  const cancel = async () => {
    // Leaving: no further poll starts.
    alive.current = false;
    try {
      await agentRequest({ cmd: 'pairing_cancel' });
    } catch {
      // The view closes whatever the agent answers.
    }
    onclose();
  };

  return (
    <main class="pair stack">
      <button type="button" class="btn-text start pair-back" onClick={cancel}>
        {tr('common.back')}
      </button>
      {number === null ? (
        <>
          <h1>{tr('pair.title')}</h1>
          <p class="muted">{tr('pair.instructions')}</p>
          <div class="qr card" role="img" aria-label={tr('pair.qr_label')}>
            {qr ? (
              // Drawn from the numbers of the host's picture alone: no markup
              // from the host ever reaches the page.
              <svg
                class="qr-picture"
                viewBox={`0 0 ${qr.side} ${qr.side}`}
                shape-rendering="crispEdges"
                aria-hidden="true"
              >
                <rect width={qr.side} height={qr.side} fill="#fff" />
                <path fill="#000" d={qr.path} />
              </svg>
            ) : (
              <p class="muted">{qrFailure !== '' ? qrFailure : tr('pair.generating')}</p>
            )}
          </div>
          <button type="button" class="btn-text start copy" disabled={offer === ''} onClick={copy}>
            {tr(copied ? 'pair.copied' : 'pair.copy')}
          </button>
          <small class="muted">{tr('pair.expires')}</small>
        </>
      ) : (
        <>
          <h1>{tr('pair.match_question')}</h1>
          <p class="code num" aria-live="polite">
            {number}
          </p>
          <div class="row">
            <button type="button" class="btn-primary pair-yes" disabled={confirming} onClick={confirm}>
              {tr('pair.match_yes')}
            </button>
            <button type="button" class="btn-secondary pair-no" onClick={cancel}>
              {tr('pair.match_no')}
            </button>
          </div>
        </>
      )}
    </main>
  );
}
