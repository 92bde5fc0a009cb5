// The summary of one report: the common frame and the body of its kind.
import type { Report } from '../types';
import { DecisionBody } from './Decision';
import { FiscalBody } from './Fiscal';
import { ReceiptBody } from './Receipt';
import { Frame, type GoToPage } from './shared';
import { SummonsBody } from './Summons';
import { TreasuryBody } from './Treasury';
import { VatBody } from './Vat';
import { VectorBody } from './Vector';

function Body({ report, onGoToPage }: { report: Report; onGoToPage: GoToPage }) {
  switch (report.kind) {
    case 'receipt':
    case 'treasury-receipt':
      return <ReceiptBody report={report} />;
    case 'treasury':
      return <TreasuryBody report={report} />;
    case 'vat':
      return <VatBody report={report} onGoToPage={onGoToPage} />;
    case 'fiscal':
      return <FiscalBody report={report} onGoToPage={onGoToPage} />;
    case 'fiscal-vector':
      return <VectorBody report={report} onGoToPage={onGoToPage} />;
    case 'summons':
      return <SummonsBody report={report} onGoToPage={onGoToPage} />;
    case 'accessory-decision':
      return <DecisionBody report={report} onGoToPage={onGoToPage} />;
  }
}

export function Summary({ report, onGoToPage }: { report: Report; onGoToPage: GoToPage }) {
  return (
    <Frame report={report}>
      <Body report={report} onGoToPage={onGoToPage} />
    </Frame>
  );
}
