import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { detectTransport, takeServeToken } from './transport';

function setUrl(u: string) {
  window.history.replaceState(null, '', u);
}

describe('serve token', () => {
  beforeEach(() => {
    sessionStorage.clear();
    document.head.querySelectorAll('meta[name="norvane-token"]').forEach((m) => m.remove());
    setUrl('/');
  });
  afterEach(() => setUrl('/'));

  it('comes from ?token=, leaves the address bar and survives a reload', () => {
    setUrl('/efactura?cif=RO123&token=s3cr3t#x');
    expect(takeServeToken()).toBe('s3cr3t');
    expect(window.location.pathname + window.location.search + window.location.hash).toBe('/efactura?cif=RO123#x');
    // a reload of the cleaned address
    expect(takeServeToken()).toBe('s3cr3t');
  });

  it('falls back to the meta tag, which wins over a stored token', () => {
    sessionStorage.setItem('norvane-token', 'old');
    const meta = document.createElement('meta');
    meta.name = 'norvane-token';
    meta.content = 'from-meta';
    document.head.appendChild(meta);
    expect(takeServeToken()).toBe('from-meta');
  });

  it('gives no transport without a handler or a token', () => {
    expect(takeServeToken()).toBeNull();
    const t = detectTransport();
    expect(t.kind).toBe('none');
    return expect(t.call('SpvService', 'ListDevices', [])).rejects.toThrow('native bridge not available');
  });

  it('chooses the serve transport when a token is present', () => {
    setUrl('/?token=abc');
    expect(detectTransport().kind).toBe('serve');
  });
});
