// The card shown before the dashboard: account sign-in and creation, the optional device-login step, the
// device login itself, and the notice for browsers on other devices when the node has no device login.
import { useState } from 'preact/hooks';
import { api, failureText, withQuery } from '../api';
import { runOAuthSignIn, type OAuthProvider } from '../oauth';
import type { Stage, StatusView } from '../status';
import logoUrl from '../assets/logo.png';

export type CardStage = Exclude<Stage, 'dashboard'>;

export interface SignInCardProps {
  stage: CardStage;
  status: StatusView;
  // Makes the root view read the status again at once.
  onStatusChanged: () => void;
}

// Page navigation, kept apart so tests can watch it.
export const navigation = {
  assign(url: string): void {
    window.location.assign(url);
  },
};

interface CardInputProps {
  type: 'text' | 'email' | 'password';
  name: string;
  placeholder: string;
  autocomplete: string;
  required?: boolean;
  label?: string;
  value: string;
  onValue: (value: string) => void;
}

function CardInput({ type, name, placeholder, autocomplete, required, label, value, onValue }: CardInputProps) {
  return (
    <input
      class="input"
      type={type as 'text'}
      name={name}
      placeholder={placeholder}
      aria-label={label}
      autocomplete={autocomplete}
      required={required}
      value={value}
      onInput={(e) => onValue(e.currentTarget.value)}
    />
  );
}

function GoogleMark() {
  return (
    <svg class="provider-mark" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M21.6 12.2c0-.7-.1-1.4-.2-2H12v3.8h5.4a4.6 4.6 0 0 1-2 3v2.5h3.2c1.9-1.7 3-4.3 3-7.3z" fill="#4285f4" />
      <path d="M12 22c2.7 0 5-.9 6.6-2.5l-3.2-2.5c-.9.6-2 1-3.4 1-2.6 0-4.8-1.8-5.6-4.1H3.1v2.6A10 10 0 0 0 12 22z" fill="#34a853" />
      <path d="M6.4 13.9a6 6 0 0 1 0-3.8V7.5H3.1a10 10 0 0 0 0 9z" fill="#fbbc05" />
      <path d="M12 6c1.5 0 2.8.5 3.8 1.5l2.9-2.9A10 10 0 0 0 3.1 7.5l3.3 2.6C7.2 7.8 9.4 6 12 6z" fill="#ea4335" />
    </svg>
  );
}

function MicrosoftMark() {
  return (
    <svg class="provider-mark" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="2" y="2" width="9.5" height="9.5" fill="#f25022" />
      <rect x="12.5" y="2" width="9.5" height="9.5" fill="#7fba00" />
      <rect x="2" y="12.5" width="9.5" height="9.5" fill="#00a4ef" />
      <rect x="12.5" y="12.5" width="9.5" height="9.5" fill="#ffb900" />
    </svg>
  );
}

export function SignInCard({ stage, status, onStatusChanged }: SignInCardProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [mode, setMode] = useState<'login' | 'register'>('login');
  const [email, setEmail] = useState('');
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [username, setUsername] = useState('');
  const [devicePassword, setDevicePassword] = useState('');

  // Every action: busy on and error cleared; a failure's text goes to the error line. A success moves the root
  // view on by reading the status again, unless the action ends the page itself.
  const run = async (action: () => Promise<void>, readStatusAfter = true) => {
    setBusy(true);
    setError('');
    try {
      await action();
      if (readStatusAfter) onStatusChanged();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const accountLogin = () => api('/api/auth/login', { method: 'POST', body: { email, password } });

  const submitAccount = (e: Event) => {
    e.preventDefault();
    if (mode === 'login') {
      void run(async () => {
        await accountLogin();
      });
    } else {
      void run(async () => {
        await api('/api/auth/signup', {
          method: 'POST',
          body: { email, password, name: name === '' ? undefined : name },
        });
        await accountLogin();
      });
    }
  };

  const oauth = (provider: OAuthProvider) => void run(() => runOAuthSignIn(provider));

  const submitSetCredentials = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      await api('/api/auth/set-credentials', {
        method: 'POST',
        body: { username, password: devicePassword },
      });
    });
  };

  const skip = () =>
    void run(async () => {
      await api('/api/auth/skip-device-login', { method: 'POST' });
    });

  const submitDeviceLogin = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      const reply = await api<{ session_token?: unknown }>('/api/auth/login', {
        method: 'POST',
        body: { username, password: devicePassword },
      });
      // Without a token the new page would fail every call silently: say so here instead.
      const token = typeof reply.session_token === 'string' ? reply.session_token.trim() : '';
      if (token === '') throw new Error('The device did not return a session token');
      navigation.assign(withQuery('/', { token }));
    }, false);
  };

  const submitLabel = (label: string) => (busy ? 'Please wait…' : label);
  const deviceName = status.device_name ?? '';
  const errorLine = error ? (
    <div class="form-error" role="alert">
      {error}
    </div>
  ) : null;

  let subtitle: string;
  let body;
  switch (stage) {
    case 'account':
      subtitle = mode === 'login' ? 'Sign in to your account' : 'Create your account';
      body = (
        <>
          <form class="card-form" onSubmit={submitAccount}>
            {mode === 'register' ? (
              <CardInput
                type="text"
                name="name"
                placeholder="Name"
                autocomplete="name"
                value={name}
                onValue={setName}
              />
            ) : null}
            <CardInput
              type="email"
              name="email"
              placeholder="Email"
              autocomplete="email"
              required
              value={email}
              onValue={setEmail}
            />
            <CardInput
              type="password"
              name="password"
              placeholder="Password"
              autocomplete={mode === 'login' ? 'current-password' : 'new-password'}
              required
              value={password}
              onValue={setPassword}
            />
            {errorLine}
            <button type="submit" class="btn btn-primary btn-block" disabled={busy}>
              {submitLabel(mode === 'login' ? 'Sign In' : 'Create Account')}
            </button>
          </form>
          <div class="card-switch">
            {mode === 'login' ? 'No account? ' : 'Already have an account? '}
            <button
              type="button"
              class="link"
              onClick={() => {
                setMode(mode === 'login' ? 'register' : 'login');
                setError('');
              }}
            >
              {mode === 'login' ? 'Create one' : 'Sign in'}
            </button>
          </div>
          <div class="separator">
            <span>or</span>
          </div>
          <div class="oauth">
            <button type="button" class="btn btn-block btn-provider" disabled={busy} onClick={() => oauth('google')}>
              <GoogleMark />
              Continue with Google
            </button>
            <button
              type="button"
              class="btn btn-block btn-provider"
              disabled={busy}
              onClick={() => oauth('microsoft')}
            >
              <MicrosoftMark />
              Continue with Microsoft
            </button>
            <div class="hint">A browser window will open to finish signing in.</div>
          </div>
        </>
      );
      break;
    case 'set-credentials':
      subtitle = 'Add a device login? (optional)';
      body = (
        <>
          <p class="card-text">
            {'Set a username and password for '}
            <b>{deviceName}</b>
            {" to reach it from another device's web browser, and optionally lock this app on this PC — separate " +
              'from your account. You can skip this and turn it on later in Settings.'}
          </p>
          <form class="card-form" onSubmit={submitSetCredentials}>
            <CardInput
              type="text"
              name="username"
              placeholder="Choose a username for this device (e.g. admin)"
              autocomplete="username"
              required
              value={username}
              onValue={setUsername}
            />
            <CardInput
              type="password"
              name="password"
              placeholder="Choose a password for this device"
              autocomplete="new-password"
              required
              value={devicePassword}
              onValue={setDevicePassword}
            />
            {errorLine}
            <button type="submit" class="btn btn-primary btn-block" disabled={busy}>
              {submitLabel('Save & Continue')}
            </button>
          </form>
          <div class="card-switch">
            <button type="button" class="link" disabled={busy} onClick={skip}>
              Skip for now
            </button>
          </div>
        </>
      );
      break;
    case 'remote-unavailable':
      subtitle = 'Browser access is off';
      body = (
        <p class="card-text">
          <b>{deviceName}</b>
          {" hasn't set up a device login, so it can't be reached from a web browser. Open the Tessary app on " +
            'that device and add a device login in Settings to enable browser access.'}
        </p>
      );
      break;
    case 'device':
      subtitle = `Device login — ${status.account_email ?? ''}`;
      body = (
        <form class="card-form" onSubmit={submitDeviceLogin}>
          <CardInput
            type="text"
            name="username"
            placeholder="Device username"
            label="Device username"
            autocomplete="username"
            required
            value={username}
            onValue={setUsername}
          />
          <CardInput
            type="password"
            name="password"
            placeholder="Device password"
            label="Device password"
            autocomplete="current-password"
            required
            value={devicePassword}
            onValue={setDevicePassword}
          />
          {errorLine}
          <button type="submit" class="btn btn-primary btn-block" disabled={busy}>
            {submitLabel('Access Device')}
          </button>
        </form>
      );
      break;
  }

  return (
    <div class="card-stage">
      <div class="card" data-stage={stage}>
        <img class="card-logo" src={logoUrl} alt="Tessary" />
        <h2 class="card-subtitle">{subtitle}</h2>
        {body}
      </div>
    </div>
  );
}
