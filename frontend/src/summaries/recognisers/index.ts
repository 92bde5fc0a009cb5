// The recognisers in the order they are tried: the first whose match test
// accepts page 1 decides the document's kind.
import type { Recogniser } from '../types';
import { accessoryDecision } from './decision';
import { fiscalSheetSimplified, fiscalSheetTotal } from './fiscal';
import { declarationReceipt, treasuryReceipt } from './receipts';
import { summons } from './summons';
import { treasuryStatement } from './treasury';
import { vatReturn } from './vat';
import { fiscalVector } from './vector';

export const RECOGNISERS: readonly Recogniser[] = [
  treasuryStatement,
  treasuryReceipt,
  declarationReceipt,
  vatReturn,
  fiscalSheetTotal,
  fiscalSheetSimplified,
  fiscalVector,
  summons,
  accessoryDecision,
];
